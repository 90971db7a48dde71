// lab_faults: the fault rules of tcp9001-lab.
//
// A rule is MATCH:ACTION[:WHEN]. MATCH is a command name, or a pattern in
// which `*` stands for any run of characters. ACTION is delay=MS, close,
// unknown, cut or garble; WHEN is every=N, once or p=P (every matching
// command when absent). The rules form one ordered table: for a command,
// the first rule whose pattern matches its name, and whose action applies to
// its verb, decides; its WHEN then says whether the fault strikes this time.
// cut and garble act on GET replies only, so they never match a PUT.
//
// The table is fixed-size and guarded by a mutex, so that rules can be added
// and removed while the loop serves (from another thread too); nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lab {

enum class fault_action { none, delay, close, unknown, cut, garble };
enum class fault_when { always, every, once, chance };

inline constexpr int MAX_FAULT_RULES = 32;
inline constexpr std::size_t MAX_RULE_TEXT = 127;

struct fault_rule {
    int id = 0;                      // 1, 2, ... in the order of adding
    char text[MAX_RULE_TEXT + 1] = {};  // the rule as given
    std::size_t match_length = 0;    // MATCH is text[0, match_length)
    fault_action action = fault_action::none;
    int delay_ms = 0;
    fault_when when = fault_when::always;
    long every = 0;
    double chance = 0;
    long matched = 0;  // commands this rule decided so far
};

// The action's name as the journal writes it after "fault:".
const char* fault_action_name(fault_action action);

// Parses `text`. Returns true with *rule filled (id 0, nothing matched), or
// false with a one-line reason in `error`.
bool parse_fault_rule(std::string_view text, fault_rule* rule, char* error,
                      std::size_t error_size);

// Adds a rule at the end of the table. Returns its id, or -1 with a reason
// in `error` (a rule that does not parse, or a full table).
int fault_add(std::string_view text, char* error, std::size_t error_size);
// Removes the rule `id`. Returns false when there is none.
bool fault_remove(int id);
// Removes the first rule given as `text` (a scenario's event names rules by
// their text). Returns false when there is none.
bool fault_remove_text(std::string_view text);
// Calls `visit` for each rule in order, under the table's lock.
void fault_list(void (*visit)(const fault_rule& rule, void* context), void* context);

// Seeds the generator that p= rules draw from.
void fault_seed(uint64_t seed);

struct fault_decision {
    fault_action action = fault_action::none;
    int delay_ms = 0;
};

// The fault for a command `name` (GET when `is_get`, else PUT): the first
// rule that matches decides. Counts the match.
fault_decision fault_for(std::string_view name, bool is_get);

// True when `name` matches `pattern`, in which `*` matches any run of
// characters (none included).
bool name_matches(std::string_view pattern, std::string_view name);

}  // namespace lab
