// Reading JSON Lines files (the lab's journal, a recording) in tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_bytes.h"

// The lines of `text`, parsed; a line that is not one JSON object fails.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated journal line: " << text.substr(at);
            break;
        }
        const std::string line = text.substr(at, end - at);
        auto value = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(value.is_object()) << "not a JSON object: " << line;
        if (!value.is_discarded()) lines.push_back(value);
        at = end + 1;
    }
    return lines;
}

// Waits until `read()` returns `count` lines and returns them parsed.
template <typename Read>
std::vector<nlohmann::json> wait_for_lines(Read read, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text = read();
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read();
    }
    return json_lines(text);
}

inline std::vector<nlohmann::json> journal(const std::filesystem::path& path, std::size_t count) {
    return wait_for_lines([&] { return read_file(path); }, count);
}

// A field as text: its string, "null", or the number.
inline std::string field(const nlohmann::json& line, const char* key) {
    const auto v = line.find(key);
    if (v == line.end()) return "<missing>";
    return v->is_string() ? v->get<std::string>() : v->dump();
}

