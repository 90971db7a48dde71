// reply_text: a GET reply's text as items, numbers and histograms, and each
// as JSON.
//
// Replies are items separated by spaces: "key:value " for most commands,
// plain values ("1 tw 2 tw") for the histogram ones. Read by ifcctl (`get
// --json`, `watch`, `histo`) and by the lab's HTTP side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace decode {

// A reply item: "key:value" (key set) or a plain value (key empty).
struct reply_item {
    std::string key;
    std::string value;
    bool keyed;
};
// Splits a reply at single spaces (runs of spaces count as one).
std::vector<reply_item> split_reply(std::string_view reply);
// A JSON object when every item is keyed, else a JSON array. Numbers stay
// numbers (4.65 too); other values become strings.
std::string reply_json(std::string_view reply);
// True for a decimal number: optional minus, digits, optionally '.' and
// digits. JSON shows such reply tokens as numbers, others as strings.
bool is_decimal_number(std::string_view token);
// `text` as a JSON string, quotes included, ASCII only (bytes above ASCII
// as the characters U+0080 to U+00FF).
std::string json_string(std::string_view text);
// `bytes` as UTF-8 text: bytes above ASCII as the characters U+0080 to
// U+00FF, so that any bytes make valid JSON.
std::string utf8_text(std::string_view bytes);

inline constexpr int HISTOGRAM_BINS = 46;

// The five summary values that precede the bins of a histogram reply, by
// the fields of the server's histogram record they show, in reply order:
// summary words 2 and 1, the summary value (two decimals), summary words 4
// and 3. The simulation fills them with constants and gives them no further
// meaning (docs/protocol.md).
inline constexpr const char* HISTOGRAM_SUMMARY_LABELS[5] = {"word2", "word1", "value", "word4",
                                                           "word3"};

struct histogram {
    int colour;               // 1..6, from the selection reply
    std::string item;         // item key, e.g. "tw"
    std::string summary[5];   // the five summary fields as sent
    long bins[HISTOGRAM_BINS];
};

// Fills `h` from the selection reply and the data reply of one side
// (side 0 left, 1 right). Returns false when either reply has another shape.
bool parse_histogram(std::string_view selection, std::string_view data, int side,
                     histogram& h);

// {"side","colour","item","summary":{"word2":..,...},"bins":[...]}
std::string histogram_json(const histogram& h, const char* side_name);

}  // namespace decode
