#pragma once
// Number readers of the combat-log parser. They accept exactly the texts the game's own number
// syntax allows, and never overflow: a value out of range is no number at all.
#include <cstddef>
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

// Plain decimal digits, one to `Most` of them (at most 19, which always fit), as the game writes
// counts and amounts; none for anything else, which the full readers then take.
template <std::size_t Most>
inline std::optional<uint64_t> plain_digits(std::string_view text) {
  static_assert(Most <= 19);
  if (text.empty() || text.size() > Most) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    const auto d = static_cast<uint64_t>(static_cast<unsigned char>(c)) - '0';
    if (d > 9) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Plain hexadecimal digits, one to eight of them; none for anything else.
inline std::optional<uint32_t> plain_hex_digits(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d = c - '0';
    if (d > 9) {
      d = static_cast<unsigned>((c | 0x20) - 'a');
      if (d > 5) return std::nullopt;
      d += 10;
    }
    v = v * 16 + d;
  }
  return v;
}

// Conversions that truncate toward zero and clamp to the target range; not-a-number gives 0.
int32_t saturating_i32(double value);
int64_t saturating_i64(double value);

}  // namespace kv::combatlog
