#pragma once
// Regular-expression matches for tests, compiled in one place: g++ 12 warns falsely of the
// standard library's own regex code (a maybe-uninitialized std::function inside its automaton)
// wherever a pattern is compiled, so the tests do not include <regex> themselves.
#include <string_view>

namespace kv::testing {

// Whether the whole text matches the ECMAScript pattern.
bool full_match(std::string_view text, std::string_view pattern);
// Whether some part of the text matches the pattern, letter case ignored.
bool search_ignoring_case(std::string_view text, std::string_view pattern);

}  // namespace kv::testing
