#pragma once
// Number readers of the combat-log parser. They accept exactly the texts the game's own number
// syntax allows, and never overflow: a value out of range is no number at all.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::combatlog {

// An unsigned decimal number: an optional "+", then one or more digits, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text);
// A signed decimal integer: an optional "+" or "-", then one or more digits, in range.
std::optional<int32_t> parse_i32(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);
// A decimal floating-point number: an optional sign, then digits with an optional "." and an
// optional exponent ("1", "1.", ".5", "2e-3"), or "inf", "infinity", "nan" in any letter case.
// Too large gives an infinity, too small a zero. No blanks anywhere.
std::optional<double> parse_f64(std::string_view text);
// Hexadecimal digits after an optional "+", at most 0xFFFFFFFF.
std::optional<uint32_t> parse_hex_u32(std::string_view text);

// Conversions that truncate toward zero and clamp to the target range; not-a-number gives 0.
int32_t saturating_i32(double value);
int64_t saturating_i64(double value);

}  // namespace kv::combatlog
