#pragma once
// Decimal text to a double, the same on every system and in every locale: the C library's readers
// follow the locale's decimal point, and not every C++ library has the floating-point from_chars.
#include <optional>
#include <string_view>

namespace kv {

// The double nearest to the whole text: an optional "-" (never a "+"), digits with at most one "."
// and at least one digit, then optionally "e" or "E", an optional sign and digits; or, after an
// optional "-", "inf", "infinity" or "nan" in any letter case, "nan" also with a parenthesised
// run of letters, digits and "_". A finite text beyond the largest double reads as infinity and
// one nearer to zero than the smallest as zero, each with the text's sign. Nothing for any other
// text, also when only its start is such a number.
std::optional<double> parse_double(std::string_view text);

}  // namespace kv
