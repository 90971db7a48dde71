// lab_http_sources: what the web view reads and changes of the lab itself:
// its journal, its fault rules and its measurement source. A thin layer
// over the lab's own modules, called from the HTTP threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The journal entries whose id is above `since`, oldest first, each one JSON
// object as the journal file has it plus its "id". *last gets the id of the
// last entry returned (unchanged when none). Entries that have left the
// journal's memory are not returned.
std::vector<std::string> lab_journal_entries_after(uint64_t since, uint64_t* last);

// The id of the latest journal entry, 0 when there is none yet.
uint64_t lab_journal_last_id();

struct lab_fault_rule {
    int id;
    std::string rule;  // as given
    long matched;      // commands it decided so far
};
// The fault rules, first match first.
std::vector<lab_fault_rule> lab_fault_rules();
// Adds `rule` (MATCH:ACTION[:WHEN]) behind the others. Returns its id, or
// nothing with *error saying why it cannot be parsed.
std::optional<int> lab_fault_add(const std::string& rule, std::string* error);
// Removes the rule with this id. False when there is none.
bool lab_fault_remove(long long id);
