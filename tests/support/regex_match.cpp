/*
 * Both matchers copy their views into strings and compile the pattern anew on each call; a
 * malformed pattern throws std::regex_error.
 */
#include "support/regex_match.hpp"

#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace kv::testing {

bool full_match(std::string_view text, std::string_view pattern) {
  return std::regex_match(std::string(text), std::regex(std::string(pattern)));
}

bool search_ignoring_case(std::string_view text, std::string_view pattern) {
  // Unanchored unless the pattern has ^ or $: "err" is found in "An ERROR", which full_match would
  // refuse.
  return std::regex_search(std::string(text), std::regex(std::string(pattern), std::regex::icase));
}

}  // namespace kv::testing
#pragma GCC diagnostic pop
