#pragma once
// Text helpers used across the app: lossy UTF-8, Unicode lower-casing and trimming, and
// cutting at code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Decodes bytes as UTF-8, replacing every maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are valid UTF-8 already.
bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing (ICU, root locale).
std::string unicode_lower(std::string_view text);
// Removes Unicode White_Space at both ends.
std::string unicode_trim(std::string_view text);
// Removes ASCII blanks (space, tab, line feed, vertical tab, form feed, carriage return) at both ends.
std::string_view ascii_trim(std::string_view text);

std::string ascii_lower(std::string_view text);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// The first n code points of valid UTF-8 text (all of it when shorter).
std::string cut_code_points(std::string_view text, std::size_t n);
std::size_t count_code_points(std::string_view text);

// A text as a debug listing shows it: in double quotes, with a backslash before each double quote
// and backslash, and control characters as escapes ("\n", "\t", "\r", "\0", else "\u{1b}").
std::string debug_quote(std::string_view text);

}  // namespace kv
