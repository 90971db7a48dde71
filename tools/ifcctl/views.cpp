// ifcctl views: the terminal pictures of `histo` and `watch`.
//
// `histo` turns the selection reply ("1 tw 2 tw") and a histogram reply
// (five summary values and 46 bins) into a bar chart, the summary values
// labelled; `watch` lays out one poll of a reply with the changed
// items marked. Pure text in, text out: cli.cpp does the fetching and the
// printing.
#include <algorithm>
#include <cstdlib>

#include "ifcctl.h"
#include "text_table.h"

using decode::strprintf;
using decode::text_table;

namespace ifcctl {

namespace {

constexpr const char* BLOCK = "\u2588";   // full block
constexpr const char* RESET = "\x1b[0m";
constexpr const char* BOLD = "\x1b[1m";

// ANSI foreground colour of a machine colour index: 1 red, 2 green,
// 3 yellow, 4 blue, 5 magenta, 6 cyan; anything else the default.
std::string ansi_colour(int colour) {
    if (colour < 1 || colour > 6) return "\x1b[39m";
    return strprintf("\x1b[%dm", 30 + colour);
}

// Cells of a bar for `value` on a scale where `peak` fills `size` cells.
int bar_cells(long value, long peak, int size) {
    if (value <= 0 || peak <= 0) return 0;
    const long cells = (value * size + peak / 2) / peak;
    return static_cast<int>(std::clamp(cells, 1L, static_cast<long>(size)));
}

std::string repeat(const char* piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

std::string histogram_chart(const histogram& h, const char* side_name,
                            const chart_options& options) {
    const char* cell = options.ascii ? "#" : BLOCK;
    const std::string on = options.colour ? ansi_colour(h.colour) : "";
    const std::string off = options.colour ? RESET : "";
    const int size = std::max(options.size, 1);

    long peak = 0;
    int peak_bin = 0;
    long total = 0;
    for (int i = 0; i < HISTOGRAM_BINS; ++i) {
        total += h.bins[i];
        if (h.bins[i] > peak) {
            peak = h.bins[i];
            peak_bin = i;
        }
    }

    std::string text = strprintf("%s histogram: %scolour %d%s, item %s\n", side_name, on.c_str(),
                                 h.colour, off.c_str(), h.item.c_str());
    text += "summary:";
    for (int i = 0; i < 5; ++i) {
        text += strprintf(" %s:%s", HISTOGRAM_SUMMARY_LABELS[i], h.summary[i].c_str());
    }
    text += "\n";

    if (!options.vertical) {
        for (int i = 0; i < HISTOGRAM_BINS; ++i) {
            const int cells = bar_cells(h.bins[i], peak, size);
            text += strprintf("%3d %6ld |", i, h.bins[i]);
            if (cells > 0) text += on + repeat(cell, cells) + off;
            text += "\n";
        }
    } else {
        int cells[HISTOGRAM_BINS];
        for (int i = 0; i < HISTOGRAM_BINS; ++i) cells[i] = bar_cells(h.bins[i], peak, size);
        for (int level = size; level >= 1; --level) {
            // The scale on the left: the peak on the top row, blank elsewhere.
            std::string line = level == size ? strprintf("%6ld |", peak) : "       |";
            std::string row;
            for (int i = 0; i < HISTOGRAM_BINS; ++i) row += cells[i] >= level ? cell : " ";
            while (!row.empty() && row.back() == ' ') row.pop_back();
            if (!row.empty()) line += on + row + off;
            text += line + "\n";
        }
        std::string axis = "     0 +";
        std::string labels = "        ";
        for (int i = 0; i < HISTOGRAM_BINS; ++i) axis += (i > 0 && i % 5 == 0) ? "+" : "-";
        for (int i = 0; i < HISTOGRAM_BINS; i += 10) {
            const std::string label = std::to_string(i);
            labels.resize(8 + static_cast<std::size_t>(i), ' ');
            labels += label;
        }
        text += axis + "\n" + labels + "  (bin)\n";
    }
    text += strprintf("total %ld in %d bins; peak %ld at bin %d\n", total, HISTOGRAM_BINS, peak,
                      peak_bin);
    return text;
}

std::string watch_frame(const std::vector<reply_item>& current,
                        const std::vector<reply_item>* previous, bool colour) {
    text_table table;
    std::vector<bool> changed;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const reply_item& item = current[i];
        const reply_item* before = nullptr;
        if (previous != nullptr) {
            for (std::size_t j = 0; j < previous->size() && before == nullptr; ++j) {
                const reply_item& old = (*previous)[j];
                if (item.keyed ? (old.keyed && old.key == item.key) : (j == i && !old.keyed)) {
                    before = &old;
                }
            }
        }
        const bool is_new = previous != nullptr && before == nullptr;
        const bool differs = is_new || (before != nullptr && before->value != item.value);
        changed.push_back(differs);
        const std::string label = item.keyed ? item.key : strprintf("[%zu]", i);
        std::string was;
        if (is_new) was = "(new)";
        if (before != nullptr && differs) was = "(was " + before->value + ")";
        table.add({differs ? "*" : " ", label, item.value, was});
    }
    const std::string rendered = table.render({false, false, true, false});
    if (!colour) return rendered;
    // Changed lines in bold: the marks stay, the colour only helps the eye.
    std::string text;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const std::size_t end = rendered.find('\n', pos);
        const std::string line = rendered.substr(pos, end - pos);
        text += changed[i] ? std::string(BOLD) + line + RESET + "\n" : line + "\n";
        pos = end + 1;
    }
    return text;
}

}  // namespace ifcctl
