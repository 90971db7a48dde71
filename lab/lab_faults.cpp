// lab_faults: parsing, keeping and matching the fault rules.
#include "lab_faults.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace lab {

namespace {

// Longest delay a rule may ask for: 600000 ms, ten minutes, the bound the parse error message
// names.
constexpr int MAX_DELAY_MS = 600000;

// Guards every name in this block: the rule table, its count, the id counter and the generator
// state that p= rules draw from.
std::mutex table_lock;
fault_rule table[MAX_FAULT_RULES];
int rule_count = 0;
// Ids start at 1 and only go up, so a removed rule's id is never handed out again.
int next_id = 1;
uint64_t chance_state = 0;

// One draw from [0, 1) (splitmix64).
double next_chance() {
    chance_state += 0x9E3779B97F4A7C15u;
    uint64_t z = chance_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    // The top 53 bits scaled by 2^-53 give an even step in [0, 1), so p=1 always strikes and p=0
    // never does.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

template <typename Number>
bool parse_number(std::string_view text, Number* out) {
    if (text.empty()) return false;
    // The text must be consumed whole, so "5x", " 5" and "+5" all fail; a negative number parses
    // here and is left to the caller's range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

bool starts_with(std::string_view text, std::string_view prefix, std::string_view* rest) {
    // substr clamps, so a text shorter than the prefix simply compares unequal.
    if (text.substr(0, prefix.size()) != prefix) return false;
    *rest = text.substr(prefix.size());
    return true;
}

bool fail(char* error, std::size_t error_size, std::string_view text, const char* why) {
    // The text is a string_view with no NUL, so its length is passed through %.*s.
    std::snprintf(error, error_size, "fault rule \"%.*s\": %s", static_cast<int>(text.size()),
                  text.data(), why);
    return false;
}

bool parse_action(std::string_view text, fault_rule* rule) {
    std::string_view rest;
    if (starts_with(text, "delay=", &rest)) {
        rule->action = fault_action::delay;
        // An empty number after "delay=" fails in parse_number.
        return parse_number(rest, &rule->delay_ms) && rule->delay_ms >= 0 &&
               rule->delay_ms <= MAX_DELAY_MS;
    }
    constexpr std::pair<std::string_view, fault_action> plain[] = {
        {"close", fault_action::close},
        {"unknown", fault_action::unknown},
        {"cut", fault_action::cut},
        {"garble", fault_action::garble},
    };
    // Names must match exactly, so "close=1" or "Close" is rejected.
    for (const auto& [name, action] : plain) {
        if (text == name) {
            rule->action = action;
            return true;
        }
    }
    return false;
}

bool parse_when(std::string_view text, fault_rule* rule) {
    std::string_view rest;
    if (text == "once") {
        rule->when = fault_when::once;
        return true;
    }
    if (starts_with(text, "every=", &rest)) {
        rule->when = fault_when::every;
        return parse_number(rest, &rule->every) && rule->every >= 1;
    }
    if (starts_with(text, "p=", &rest)) {
        rule->when = fault_when::chance;
        // P is read as a double: "0.25" strikes on about one match in four.
        return parse_number(rest, &rule->chance) && rule->chance >= 0 && rule->chance <= 1;
    }
    return false;
}

bool applies(fault_action action, bool is_get) {
    // cut and garble touch only GET replies; delay, close and unknown apply to both verbs.
    return is_get || (action != fault_action::cut && action != fault_action::garble);
}

// Whether the deciding rule strikes this time; counts the match.
bool strikes(fault_rule& rule) {
    // Counts every match, struck or not. With every=3 the rule strikes on matches 3, 6, 9, and
    // with once only on the first. After that the rule still decides, so its later matches get no
    // fault and the rules behind it never see the command.
    ++rule.matched;
    switch (rule.when) {
        case fault_when::always: return true;
        case fault_when::every: return rule.matched % rule.every == 0;
        case fault_when::once: return rule.matched == 1;
        case fault_when::chance: return next_chance() < rule.chance;
    }
    // Reached only for a value outside the enum.
    return false;
}

}  // namespace

const char* fault_action_name(fault_action action) {
    switch (action) {
        case fault_action::none: return "none";
        case fault_action::delay: return "delay";
        case fault_action::close: return "close";
        case fault_action::unknown: return "unknown";
        case fault_action::cut: return "cut";
        case fault_action::garble: return "garble";
    }
    return "none";
}

bool parse_fault_rule(std::string_view text, fault_rule* rule, char* error,
                      std::size_t error_size) {
    *rule = fault_rule{};
    // Capped at 127 so that the memcpy below leaves the zeroed 128th byte as the NUL.
    if (text.size() > MAX_RULE_TEXT) return fail(error, error_size, text, "longer than 127 bytes");
    // MATCH runs up to the first colon, so a pattern can never hold one.
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos)
        return fail(error, error_size, text, "wants MATCH:ACTION[:WHEN]");
    const std::string_view match = text.substr(0, first);
    std::string_view action = text.substr(first + 1);
    std::string_view when;
    // WHEN takes everything after the second colon: "a:close:once:x" gives WHEN "once:x", which
    // parse_when rejects.
    if (const std::size_t second = action.find(':'); second != std::string_view::npos) {
        when = action.substr(second + 1);
        action = action.substr(0, second);
        if (when.empty()) return fail(error, error_size, text, "WHEN is empty");
    }
    if (match.empty()) return fail(error, error_size, text, "MATCH is empty");
    for (const char c : match) {
        // Bytes above 0x7F fail one test or the other, whether char is signed or not.
        if (c <= ' ' || c > '~') return fail(error, error_size, text, "MATCH holds a blank or a non-ASCII byte");
    }
    if (!parse_action(action, rule))
        return fail(error, error_size, text,
                    "ACTION must be delay=MS (0 to 600000), close, unknown, cut or garble");
    if (!when.empty() && !parse_when(when, rule))
        return fail(error, error_size, text, "WHEN must be every=N (N >= 1), once or p=P (0 to 1)");
    std::memcpy(rule->text, text.data(), text.size());
    // fault_for reads the pattern as a view into text, so nothing is copied.
    rule->match_length = match.size();
    return true;
}

int fault_add(std::string_view text, char* error, std::size_t error_size) {
    fault_rule rule;
    // Parsed before the lock is taken, so the lock covers only the insertion.
    if (!parse_fault_rule(text, &rule, error, error_size)) return -1;
    const std::lock_guard guard(table_lock);
    if (rule_count == MAX_FAULT_RULES) {
        fail(error, error_size, text, "too many rules (at most 32)");
        return -1;
    }
    rule.id = next_id++;
    table[rule_count++] = rule;
    return rule.id;
}

bool fault_remove(int id) {
    const std::lock_guard guard(table_lock);
    for (int i = 0; i < rule_count; ++i) {
        if (table[i].id != id) continue;
        // Shifting down keeps the remaining rules in their order, which decides which rule matches
        // first.
        for (int j = i + 1; j < rule_count; ++j) table[j - 1] = table[j];
        --rule_count;
        return true;
    }
    return false;
}

bool fault_remove_text(std::string_view text) {
    int id = 0;
    {
        const std::lock_guard guard(table_lock);
        for (int i = 0; i < rule_count && id == 0; ++i)
            if (text == table[i].text) id = table[i].id;
    }
    // The lock is let go between the search and the removal; fault_remove searches again by id and
    // returns false if the rule went in between.
    return id != 0 && fault_remove(id);
}

void fault_list(void (*visit)(const fault_rule& rule, void* context), void* context) {
    const std::lock_guard guard(table_lock);
    // visit runs under table_lock, a plain std::mutex, so a visit that calls another function of
    // this file that takes the lock blocks forever.
    for (int i = 0; i < rule_count; ++i) visit(table[i], context);
}

void fault_seed(uint64_t seed) {
    const std::lock_guard guard(table_lock);
    // The same seed replays the same draws, given the same order of matches by p= rules.
    chance_state = seed;
}

fault_decision fault_for(std::string_view name, bool is_get) {
    const std::lock_guard guard(table_lock);
    for (int i = 0; i < rule_count; ++i) {
        fault_rule& rule = table[i];
        if (!applies(rule.action, is_get) ||
            !name_matches(std::string_view(rule.text, rule.match_length), name)) {
            continue;
        }
        // A first match that does not strike ends the search with no fault.
        if (!strikes(rule)) return {};
        return {rule.action, rule.delay_ms};
    }
    return {};
}

bool name_matches(std::string_view pattern, std::string_view name) {
    // Greedy match with one point of return: the last `*` seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    // Example: pattern "a*b" and name "acbb". The first b matches name[2]. At name[3] the pattern
    // is used up, so matching goes back to the star with resume 3 and b matches name[3]. The match
    // is true.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // Each return lets the star take one more character of the name.
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // An empty name matches only an empty pattern or one of stars alone.
    return p == pattern.size();
}

}  // namespace lab
