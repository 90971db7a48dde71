// Byte images of records and settings files: little-endian fields read and
// written at byte offsets, records of the 80-byte settings layout, and the
// offsets of their values. Expected files are built from these byte by
// byte, never from the code under test.
//
// Settings record layout (80 bytes): type at 0, NUL-filled name at 4 (32
// bytes), colour values 1 to 6 at 36, 40, ... 56, minimum at 60, maximum
// at 64, group at 68 (4 bytes), 8 reserved bytes. A record of type 0 ends
// the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace settings_image {

// The 4 little-endian bytes of `value`.
inline std::string le32(int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(u >> (8 * i));
    return bytes;
}

// The little-endian word at byte `offset` of `image` (any byte container).
template <typename Bytes>
int32_t word_at(const Bytes& image, std::size_t offset) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(image.at(offset + i));
    return static_cast<int32_t>(u);
}

// Writes `value` little-endian at byte `offset`, `width` bytes (4 or 2).
template <typename Bytes>
void put_word(Bytes& image, std::size_t offset, int64_t value, int width = 4) {
    const auto u = static_cast<uint64_t>(value);
    for (int i = 0; i < width; ++i) {
        image.at(offset + i) = static_cast<typename Bytes::value_type>(u >> (8 * i));
    }
}

// Copies `text` (without its NUL) to byte `offset`.
template <typename Bytes>
void put_text(Bytes& image, std::size_t offset, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        image.at(offset + i) = static_cast<typename Bytes::value_type>(text[i]);
    }
}

// Byte offset of colour c (1 to 6) of record n.
constexpr std::size_t value_offset(std::size_t record, int c) { return 80 * record + 32 + 4 * c; }

// Byte offset of colour c of the record named `name`, or npos when no
// record before the terminator bears the name.
inline std::size_t value_offset(const std::string& image, std::string_view name, int c) {
    for (std::size_t rec = 0; rec + 80 <= image.size(); rec += 80) {
        if (word_at(image, rec) == 0) break;
        const char* field = image.data() + rec + 4;
        if (strnlen(field, 32) == name.size() && name.compare(0, name.size(), field, name.size()) == 0) {
            return rec + 32 + 4 * static_cast<std::size_t>(c);
        }
    }
    return std::string::npos;
}

// Sets colour c of record n.
inline void set_value(std::string& image, std::size_t record, int c, int32_t value) {
    put_word(image, value_offset(record, c), value);
}

// Appends one 80-byte record.
inline void put_record(std::string& image, int32_t type, const std::string& name,
                       const std::array<int32_t, 6>& values, int32_t min, int32_t max,
                       const std::string& group = "") {
    auto field = [&image](const std::string& text, std::size_t width) {
        image += text;
        image.append(width - text.size(), '\0');
    };
    image += le32(type);
    field(name, 32);
    for (int32_t v : values) image += le32(v);
    image += le32(min);
    image += le32(max);
    field(group, 4);
    image.append(8, '\0');
}

inline void put_terminator(std::string& image) { image.append(80, '\0'); }

}  // namespace settings_image

