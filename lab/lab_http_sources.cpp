// lab_http_sources: placeholder until the journal and fault modules exist.
#include "lab_http_sources.h"

std::vector<std::string> lab_journal_entries_after(uint64_t, uint64_t*) { return {}; }
std::string lab_faults_json() { return "[]"; }
std::optional<std::string> lab_fault_add(const std::string&, std::string* error) {
    *error = "fault rules are not available";
    return std::nullopt;
}
bool lab_fault_remove(long long) { return false; }
void lab_measurements_begin() {}
void lab_measurements_end() {}
