// lab_http_sources: the journal's ring and the fault table, for the HTTP
// API. Both are guarded by their own locks, so these calls are safe
// from the HTTP threads while the loop serves.
#include "lab_http_sources.h"

#include <climits>
#include <cstdio>

#include "lab_faults.h"
#include "lab_journal.h"

namespace {

// A journal line sink that appends to a string.
void spill_into_string(lab::line_sink& sink) {
    static_cast<std::string*>(sink.context)->append(sink.buffer, sink.used);
    sink.used = 0;
}

struct journal_walk {
    std::vector<std::string> entries;
    uint64_t last;
};

void collect_entry(const lab::kept_record& record, void* context) {
    auto& walk = *static_cast<journal_walk*>(context);
    std::string line;
    char buffer[1024];
    lab::line_sink sink{buffer, sizeof buffer, 0, spill_into_string, &line};
    lab::format_record(record.view(), record.id, sink);
    if (sink.used > 0) spill_into_string(sink);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    walk.entries.push_back(std::move(line));
    walk.last = record.id;
}

void collect_rule(const lab::fault_rule& rule, void* context) {
    static_cast<std::vector<lab_fault_rule>*>(context)->push_back(
        {rule.id, rule.text, rule.matched});
}

}  // namespace

std::vector<std::string> lab_journal_entries_after(uint64_t since, uint64_t* last) {
    journal_walk walk{{}, *last};
    lab::journal_since(since, collect_entry, &walk);
    *last = walk.last;
    return std::move(walk.entries);
}

uint64_t lab_journal_last_id() { return lab::journal_last_id(); }

std::vector<lab_fault_rule> lab_fault_rules() {
    std::vector<lab_fault_rule> rules;
    lab::fault_list(collect_rule, &rules);
    return rules;
}

std::optional<int> lab_fault_add(const std::string& rule, std::string* error) {
    char reason[256] = "";
    const int id = lab::fault_add(rule, reason, sizeof reason);
    if (id < 0) {
        *error = reason;
        return std::nullopt;
    }
    return id;
}

bool lab_fault_remove(long long id) {
    return id > 0 && id <= INT_MAX && lab::fault_remove(static_cast<int>(id));
}
