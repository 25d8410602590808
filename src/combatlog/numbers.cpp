/*
 * Turns text fields into numbers, giving nothing when the text does not fit the syntax or an
 * integer leaves its range. The decimal integer readers strip the sign and share one digit reader
 * that is told the largest magnitude allowed. The floating-point reader checks the whole shape
 * itself before handing the unsigned text to the conversion. The saturating conversions at the end
 * take doubles and clamp instead of refusing.
 */
#include "combatlog/numbers.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/float_text.hpp"

namespace kv::combatlog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only (at least one), at most `max`.
std::optional<uint64_t> digits_up_to(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Eighteen digits or fewer cannot leave 64 bits, so only the comparison with `max` is left.
  if (s.size() <= 18) {
    const auto quick = plain_digits<18>(s);
    if (!quick || *quick > max) return std::nullopt;
    return quick;
  }
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With a `max` of 9223372036854775807 and `v` at
    // 922337203685477580, a final 7 gives a limit equal to `v` and passes, while 8 lowers the
    // limit by one and is refused. Leading zeros keep `v` at 0, so a long text can still be in
    // range.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class T>
std::optional<T> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Two's complement reaches one further below zero than above: for 32 bits, 2147483648 is allowed
  // after "-" but only 2147483647 without it.
  const auto max_magnitude = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  const auto m = digits_up_to(s, max_magnitude);
  if (!m) return std::nullopt;
  if (!negative) return static_cast<T>(*m);
  // The lowest value's magnitude does not fit `T`, so it cannot be made by negating a `T`.
  if (*m == max_magnitude) return std::numeric_limits<T>::min();
  return static_cast<T>(-static_cast<T>(*m));
}

// Only `a` is lowered; `b` must already be in lower case.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto v = digits_up_to(s, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int32_t> parse_i32(std::string_view s) { return parse_signed<int32_t>(s); }
std::optional<int64_t> parse_i64(std::string_view s) { return parse_signed<int64_t>(s); }

std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  if (equals_ci(s, "inf") || equals_ci(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_ci(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, at most one "." before an optional exponent with its own optional sign.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    // A "." needs a digit on at least one side, so "." and ".e5" are refused.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      const std::size_t exp_start = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == exp_start) return std::nullopt;
    }
    // Whatever the scan did not take, such as the second "." of "1.2.3" or a trailing blank,
    // refuses the whole text.
    if (i != s.size()) return std::nullopt;
    // Beyond the range of a double: infinity or zero.
    const std::optional<double> read = parse_double(s);
    if (!read) return std::nullopt;
    v = *read;
  }
  // The sign is applied to the finished value, so "-0" keeps its negative zero and "-inf" works
  // too.
  return negative ? -v : v;
}

namespace {

// The value of each hexadecimal digit, 16 for any other byte.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  t.fill(16);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

}  // namespace

std::optional<uint32_t> parse_hex_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Up to eight digits always fit.
  if (s.size() <= 8) return plain_hex_digits(s);
  // Nine or more characters can still fit through leading zeros: "0000000FF" gives 255, while
  // "100000000" passes the limit at its ninth digit. Checking after each digit keeps `v` far from
  // 64-bit overflow.
  for (char c : s) {
    const unsigned d = kHexDigit[static_cast<unsigned char>(c)];
    if (d == 16) return std::nullopt;
    v = v * 16 + d;
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

int32_t saturating_i32(double value) {
  // Converting a not-a-number or out-of-range double to an integer is undefined in C++, so these
  // cases are settled before the cast.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^63, since the largest int64_t has no exact double; each double below it
  // converts exactly or by truncation.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace kv::combatlog
