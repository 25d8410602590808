/*
 * Reads loosely typed members out of a JSON value or a tree node as integers, doubles, texts,
 * timestamps and ordered list entries. Each reader is written once as a template, and a pair of
 * plain overloads forwards to it. They reach members through one lookup that finds nothing in a
 * value that is no object, so a wrong type gives an empty result, not an exception. Timestamps
 * pass through the integer reader and then the calendar arithmetic, and list keys through the
 * signed parser.
 */
#include "addon_data/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace kv {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 first makes the division round down for
  // negative years: -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
// 1 January; the last line then raises 1969 to 1970, because that month belongs to the following
// civil year.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// The widest years commonly supported by calendar libraries; beyond them a time is nonsense.
constexpr std::int64_t kFirstDay = days_from_civil(-262144, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(262143, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0);

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class Value>
const Value* member_of(const Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &it.value();
}

template <class Value>
std::optional<std::int64_t> i64_field(const Value& value, std::string_view name) {
  const Value* m = member_of(value, name);
  if (!m) return std::nullopt;
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and one
  // above the signed range would wrap instead of being held at the maximum.
  if (m->is_number_unsigned()) {
    const auto u = m->template get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->template get<std::int64_t>();
  if (m->is_number_float()) {
    const double d = m->template get<double>();
    if (std::isnan(d)) return 0;
    // 2^63 is the first double above the range; -2^63 itself is inside it.
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d <= -9223372036854775808.0) return kI64Min;
    // The checks above are needed because casting a NaN or an out-of-range double is undefined.
    // 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(d);  // conversion cuts toward zero
  }
  return std::nullopt;
}

template <class Value>
std::optional<double> f64_field(const Value& value, std::string_view name) {
  const Value* m = member_of(value, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->template get<double>();
}

template <class Value>
std::optional<std::string> string_field(const Value& value, std::string_view name) {
  const Value* m = member_of(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  const std::string_view s = text_view(*m);
  // An empty text counts as missing, so callers that write null for nothing do so here too.
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

template <class Value>
Json timestamp_field(const Value& value, std::string_view name) {
  const auto secs = i64_field(value, name);
  return secs ? format_utc_timestamp(*secs) : Json();
}

template <class Value>
BasicLuaEntries<Value> list_entries(const Value* list) {
  // The entries hold pointers into `list`, which has to outlive them.
  BasicLuaEntries<Value> out;
  if (!list) return out;
  if (list->is_array()) {
    out.reserve(list->size());
    // Array items are numbered from 1, as Lua does.
    std::int64_t i = 0;
    for (const auto& v : *list) out.push_back({++i, &v});
  } else if (list->is_object()) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      // Keys that are not whole numbers are dropped, so a table with both kinds of key gives just
      // its list part.
      if (const auto i = parse_signed_decimal(it.key())) out.push_back({*i, &it.value()});
    }
    // Keys come in text order, "10" before "2", so they are sorted by number. The sort is stable,
    // so keys with the same number, such as "01" and "1", keep their order.
    std::stable_sort(out.begin(), out.end(), [](const BasicLuaEntry<Value>& a, const BasicLuaEntry<Value>& b) {
      return a.index < b.index;
    });
  }
  return out;
}

}  // namespace

const Json* json_member(const Json& value, std::string_view name) { return member_of(value, name); }
const SavedVarsNode* json_member(const SavedVarsNode& value, std::string_view name) {
  return member_of(value, name);
}

std::optional<std::int64_t> json_i64_field(const Json& value, std::string_view name) {
  return i64_field(value, name);
}
std::optional<std::int64_t> json_i64_field(const SavedVarsNode& value, std::string_view name) {
  return i64_field(value, name);
}

std::optional<double> json_f64_field(const Json& value, std::string_view name) { return f64_field(value, name); }
std::optional<double> json_f64_field(const SavedVarsNode& value, std::string_view name) {
  return f64_field(value, name);
}

std::optional<std::string> json_string_field(const Json& value, std::string_view name) {
  return string_field(value, name);
}
std::optional<std::string> json_string_field(const SavedVarsNode& value, std::string_view name) {
  return string_field(value, name);
}

Json json_timestamp_field(const Json& value, std::string_view name) { return timestamp_field(value, name); }
Json json_timestamp_field(const SavedVarsNode& value, std::string_view name) {
  return timestamp_field(value, name);
}

LuaEntries lua_list_entries(const Json* list) { return list_entries(list); }
NodeEntries lua_list_entries(const SavedVarsNode* list) { return list_entries(list); }

Json format_utc_timestamp(std::int64_t unix_secs) {
  // Floor division, so that times before 1970 count back from the previous midnight.
  std::int64_t days = unix_secs / 86400;
  // For -1 the division gives day 0 and second -1, which becomes day -1 and second 86399:
  // 1969-12-31T23:59:59Z.
  std::int64_t secs = unix_secs % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  if (days < kFirstDay || days > kLastDay) return nullptr;
  const Civil c = civil_from_days(days);
  std::string year;
  // Years outside 0 to 9999 carry a sign: -5 is written "-0005" and 12000 "+12000".
  if (c.year < 0)
    year = fmt::format("-{:04}", -c.year);
  else if (c.year > 9999)
    year = fmt::format("+{}", c.year);
  else
    year = fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

// "-5" and "+5" are read; "", "-", "+-5", " 5" and numbers beyond 64 bits give nothing.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes a '-' but no '+'.
  const std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t v = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // The trimmed copy needs a name, as `digits` is a view into it. Unlike the signed parser this
  // one allows space around the number, so " +7 " gives 7, but it refuses a minus sign, even in
  // "-0".
  const std::string trimmed = unicode_trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace kv
