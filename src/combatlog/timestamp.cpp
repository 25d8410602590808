#include "combatlog/timestamp.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include "combatlog/fields.hpp"
#include "combatlog/numbers.hpp"

namespace kv {

namespace {

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The calendar range inside which the computer's time-zone rules are asked: 0001-01-01 to
// 9999-12-31. Outside it the offset is 0.
constexpr int64_t kFirstDay = -719162;
constexpr int64_t kLastDay = 2932896;
constexpr int64_t kFirstMs = kFirstDay * 86'400'000;
constexpr int64_t kLastMs = (kLastDay + 1) * 86'400'000 - 1;

// UTC offset in seconds in force at a UTC instant.
std::optional<long> offset_at(int64_t unix_secs) {
  const auto t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

int32_t minutes_of(long offset_secs) { return static_cast<int32_t>(offset_secs / 60); }

}  // namespace

int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  using wide = __int128;
  const wide y = static_cast<wide>(year) - (month == 1 || month == 2 ? 1 : 0);
  const wide era = (y >= 0 ? y : y - 399) / 400;
  const wide yoe = y - era * 400;
  const wide mi = (static_cast<wide>(month) + 9) % 12;
  const wide doy = (153 * mi + 2) / 5 + day;
  const wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const wide days = era * 146097 + doe - 719469;
  if (days > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (days < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(days);
}

int32_t local_utc_offset_minutes(int64_t local_ms) {
  const int64_t wall = floor_div(local_ms, 1000);
  const int64_t day = floor_div(wall, 86400);
  if (day < kFirstDay || day > kLastDay) return 0;
  tzset();
  // The instants whose local reading is `wall` lie within a day of it; the offsets in force near
  // it are the candidates, and a candidate matches when it is in force at wall - offset.
  std::optional<long> best;
  for (int64_t d = -2; d <= 2; ++d) {
    const auto o = offset_at(wall + d * 86400);
    if (!o || (best && *o <= *best)) continue;
    if (offset_at(wall - *o) == o) best = o;  // the largest matching offset is the earliest instant
  }
  if (best) return minutes_of(*best);
  // A skipped hour: no instant reads `wall`.
  const auto o = offset_at(wall);
  return o ? minutes_of(*o) : 0;
}

std::optional<int32_t> parse_utc_offset_minutes(std::optional<std::string_view> suffix) {
  if (!suffix || suffix->empty()) return std::nullopt;
  const char sign = (*suffix)[0];
  if (sign != '+' && sign != '-') return std::nullopt;
  const std::string_view value = suffix->substr(1);
  const auto colon = value.find(':');
  int32_t minutes = 0;
  if (colon != std::string_view::npos) {
    const auto m = combatlog::parse_i32(value.substr(colon + 1));
    if (!m) return std::nullopt;
    minutes = *m;
  }
  const auto hours = combatlog::parse_f64(value.substr(0, colon));
  if (!hours) return std::nullopt;
  const int64_t total = static_cast<int64_t>(combatlog::saturating_i32(*hours * 60.0)) + minutes;
  const int64_t signed_total = sign == '-' ? -total : total;
  return static_cast<int32_t>(std::clamp<int64_t>(signed_total, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

namespace {

// The computer's offsets as computer_local_offset keeps them, each with the first and last local
// millisecond it holds for (none yet: an empty range). A kept hour lies wholly inside the years
// asked about.
struct OffsetCache {
  int64_t hour_first = 0, hour_last = -1;
  int32_t hour_offset = 0;
  int64_t second_first = 0, second_last = -1;
  int32_t second_offset = 0;
};

// The answer when the kept hour does not hold it; kept apart so that the usual call stays small.
[[gnu::noinline]] int32_t offset_beyond_hour(OffsetCache& cache, int64_t local_ms) {
  if (local_ms < kFirstMs || local_ms > kLastMs) return 0;
  if (local_ms >= cache.second_first && local_ms <= cache.second_last) return cache.second_offset;
  const int64_t hour = floor_div(local_ms, 3'600'000);
  // An hour whose first and last second agree keeps one offset throughout (the rules change at
  // most once within an hour); an hour with a change is answered second by second.
  const int64_t start = hour * 3'600'000;
  const int32_t first = local_utc_offset_minutes(start);
  if (first == local_utc_offset_minutes(start + 3'599'999)) {
    cache.hour_first = start;
    cache.hour_last = start + 3'599'999;
    cache.hour_offset = first;
    return first;
  }
  const int64_t second = floor_div(local_ms, 1000) * 1000;
  cache.second_first = second;
  cache.second_last = second + 999;
  cache.second_offset = local_utc_offset_minutes(local_ms);
  return cache.second_offset;
}

}  // namespace

LocalOffsetFn computer_local_offset() {
  return [cache = OffsetCache{}](int64_t local_ms) mutable -> int32_t {
    if (local_ms >= cache.hour_first && local_ms <= cache.hour_last) return cache.hour_offset;
    return offset_beyond_hour(cache, local_ms);
  };
}

LocalOffsetFn fixed_local_offset(int32_t minutes) {
  return [minutes](int64_t) { return minutes; };
}

namespace {

// The text up to the first `sep` (all of it without one); `rest` moves past the separator and is
// none when there was none.
std::string_view take_part(std::optional<std::string_view>& rest, char sep) {
  const std::string_view s = *rest;
  const auto at = s.find(sep);
  if (at == std::string_view::npos) {
    rest.reset();
    return s;
  }
  rest = s.substr(at + 1);
  return s.substr(0, at);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, as the clock writes them (a sign there would have started the suffix).
std::optional<uint32_t> clock_number(std::string_view s) { return combatlog::parse_u32(s); }

}  // namespace

std::optional<LogTime> read_log_time(std::string_view timestamp, std::optional<int32_t> year_hint) {
  const std::string_view t = trim_white_space(timestamp);
  const auto space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view date = t.substr(0, space);
  const std::string_view time = trim_white_space(t.substr(space + 1));

  std::optional<std::string_view> rest = date;
  const auto month = combatlog::parse_u32(take_part(rest, '/'));
  if (!month || !rest) return std::nullopt;
  const auto day = combatlog::parse_u32(take_part(rest, '/'));
  if (!day) return std::nullopt;
  int64_t year = year_hint.value_or(2026);
  if (rest) {
    const auto y = combatlog::parse_i64(take_part(rest, '/'));
    if (!y) return std::nullopt;
    year = *y < 100 ? *y + 2000 : *y;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  const auto sign = time.find_first_of("+-");
  const std::string_view clock = time.substr(0, sign);
  std::optional<std::string_view> suffix;
  if (sign != std::string_view::npos) suffix = time.substr(sign);

  std::optional<std::string_view> parts = clock;
  const auto hour = clock_number(take_part(parts, ':'));
  if (!hour || !parts) return std::nullopt;
  const auto minute = clock_number(take_part(parts, ':'));
  if (!minute || !parts) return std::nullopt;
  const std::string_view seconds_text = take_part(parts, ':');
  const auto dot = seconds_text.find('.');
  const auto seconds = clock_number(seconds_text.substr(0, dot));
  if (!seconds) return std::nullopt;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : seconds_text.substr(dot + 1);
  int64_t millis = 0;
  static constexpr int64_t kWeights[3] = {100, 10, 1};
  for (std::size_t k = 0; k < 3 && k < fraction.size(); ++k) {
    if (!is_digit(fraction[k])) return std::nullopt;
    millis += (fraction[k] - '0') * kWeights[k];
  }
  if (*hour > 23 || *minute > 59 || *seconds > 60) return std::nullopt;

  const int64_t days = days_from_civil(year, *month, *day);
  const int64_t secs_of_day = int64_t{*hour} * 3600 + int64_t{*minute} * 60 + int64_t{*seconds};
  int64_t local_ms = 0;
  if (__builtin_mul_overflow(days, int64_t{86400}, &local_ms) ||
      __builtin_add_overflow(local_ms, secs_of_day, &local_ms) ||
      __builtin_mul_overflow(local_ms, int64_t{1000}, &local_ms) ||
      __builtin_add_overflow(local_ms, millis, &local_ms))
    return std::nullopt;
  return LogTime{local_ms, parse_utc_offset_minutes(suffix)};
}

namespace {

bool is_graphic_ascii(char c) { return c > ' ' && c < 0x7F; }

// The "." that ends the whole seconds, when the text before it can stand for every line of its
// second: it holds the date, a space, and a clock of exactly hour, minute and seconds with no sign.
bool is_second_prefix(std::string_view prefix) {
  const auto space = prefix.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view time = prefix.substr(space + 1);
  return time.find_first_of("+-") == std::string_view::npos && std::count(time.begin(), time.end(), ':') == 2;
}

}  // namespace

std::optional<LogTime> LogTimeReader::read_whole(std::string_view timestamp, std::optional<int32_t> year_hint) {
  const std::string_view t = trim_white_space(timestamp);
  const auto dot = t.find('.');
  if (valid_ && dot != std::string_view::npos && year_hint == second_hint_ && t.substr(0, dot) == second_) {
    // The rest must be digits, then optionally a sign and printable ASCII: anything else is read
    // the long way.
    const std::string_view rest = t.substr(dot + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    bool simple = digits == rest.size() || rest[digits] == '+' || rest[digits] == '-';
    for (std::size_t k = digits; simple && k < rest.size(); ++k) simple = is_graphic_ascii(rest[k]);
    if (simple) {
      int64_t millis = 0;
      static constexpr int64_t kWeights[3] = {100, 10, 1};
      for (std::size_t k = 0; k < 3 && k < digits; ++k) millis += (rest[k] - '0') * kWeights[k];
      int64_t local_ms = 0;
      if (!__builtin_add_overflow(second_ms_, millis, &local_ms)) {
        std::optional<std::string_view> suffix;
        if (digits < rest.size()) suffix = rest.substr(digits);
        return LogTime{local_ms, parse_utc_offset_minutes(suffix)};
      }
    }
  }
  const auto time = read_log_time(timestamp, year_hint);
  if (time && dot != std::string_view::npos && is_second_prefix(t.substr(0, dot))) {
    if (const auto whole = read_log_time(t.substr(0, dot), year_hint)) {
      second_.assign(t.substr(0, dot));
      second_hint_ = year_hint;
      second_ms_ = whole->local_ms;
      valid_ = true;
    }
  }
  return time;
}

}  // namespace kv
