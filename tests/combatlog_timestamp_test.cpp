// Combat-log time stamps: the calendar, the suffix grammar, the time-stamp grammar and the
// computer's time-zone rules (TZ is pinned by each test).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "combatlog/timestamp.hpp"

namespace kv {
namespace {

constexpr int64_t kDayMs = 86'400'000;

int64_t wall_ms(int64_t y, uint32_t mo, uint32_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ms = 0) {
  return ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000) + ms;
}

TEST(DaysFromCivil, KnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2026, 10, 30), 20756);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 2, 29) + 1, days_from_civil(2024, 3, 1));
  EXPECT_EQ(days_from_civil(2026, 2, 31), days_from_civil(2026, 3, 3));  // the day is not checked
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 3, 1), -719468 - 366);  // year 0 is a leap year
  EXPECT_EQ(days_from_civil(-400, 3, 1), -719468 - 146097);
}

TEST(DaysFromCivil, ExtremeYearsClampInsteadOfOverflowing) {
  EXPECT_EQ(days_from_civil(std::numeric_limits<int64_t>::max(), 12, 31), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(days_from_civil(std::numeric_limits<int64_t>::min(), 1, 1), std::numeric_limits<int64_t>::min());
}

TEST(UtcOffsetSuffix, Grammar) {
  struct Case {
    std::optional<std::string> suffix;
    std::optional<int32_t> minutes;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+2", 120},
      {"-5", -300},
      {"+05", 300},
      {"+5.5", 330},
      {"-5.5", -330},
      {"+05:30", 330},
      {"-05:30", -330},
      {"+5:-30", 270},
      {"+0", 0},
      {"+.5", 30},
      {"+1.", 60},
      {"+1e1", 600},
      {"+0.0166666", 0},  // 0.999996 minutes, truncated
      {"+-3", -180},      // the value carries its own sign
      {"+", std::nullopt},
      {"+abc", std::nullopt},
      {"+5 ", std::nullopt},
      {"+5:", std::nullopt},
      {"+5:x", std::nullopt},
      {"+5:30:00", std::nullopt},
      {"+:30", std::nullopt},
      {"5", std::nullopt},
      {"+nan", 0},
      {"+inf", std::numeric_limits<int32_t>::max()},
      {"-inf", -std::numeric_limits<int32_t>::max()},
      {"+1e400", std::numeric_limits<int32_t>::max()},
      {"+1e-400", 0},
      {"+99999999999", std::numeric_limits<int32_t>::max()},
      {"+99999999999:5", std::numeric_limits<int32_t>::max()},  // saturates, never wraps
      {"--99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999:-5", -(std::numeric_limits<int32_t>::max() - 5)},
      {"+0:-2147483648", std::numeric_limits<int32_t>::min()},
      {"-0:-2147483648", std::numeric_limits<int32_t>::max()},
      {"+0:2147483648", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> s;
    if (c.suffix) s = *c.suffix;
    EXPECT_EQ(parse_utc_offset_minutes(s), c.minutes) << (c.suffix ? *c.suffix : "(none)");
  }
}

TEST(LogTime, Grammar) {
  const int64_t base = wall_ms(2026, 10, 30, 21, 0, 0);
  struct Case {
    std::string text;
    std::optional<int32_t> year_hint;
    std::optional<int64_t> local_ms;  // none: unreadable
    std::optional<int32_t> suffix = std::nullopt;
  } cases[] = {
      {"10/30/2026 21:00:00.5000", {}, base + 500},
      {"10/30/2026 21:00:00", {}, base},
      {"  10/30/2026 21:00:00.123  ", {}, base + 123},
      {"\xC2\xA0" "10/30/2026 21:00:00\xE3\x80\x80", {}, base},  // Unicode blanks trimmed
      {"10/30 21:00:00", {}, base},                              // no year, no hint: 2026
      {"10/30 21:00:00", 2024, wall_ms(2024, 10, 30, 21)},
      {"10/30/26 21:00:00", 1999, base},  // a year below 100 is in this century
      {"10/30/100 21:00:00", {}, wall_ms(100, 10, 30, 21)},
      {"10/30/-5 21:00:00", {}, wall_ms(1995, 10, 30, 21)},
      {"10/30/2026/junk 21:00:00", {}, base},
      {"+10/+30/+2026 21:00:00", {}, base},
      {"10/30/2026    21:00:00", {}, base},  // the time is trimmed
      // Fractions: only three characters are looked at.
      {"10/30/2026 21:00:00.5", {}, base + 500},
      {"10/30/2026 21:00:00.12", {}, base + 120},
      {"10/30/2026 21:00:00.0000", {}, base},
      {"10/30/2026 21:00:00.1239", {}, base + 123},
      {"10/30/2026 21:00:00.123x", {}, base + 123},
      {"10/30/2026 21:00:00.", {}, base},
      {"10/30/2026 21:00:00.5x", {}, std::nullopt},
      {"10/30/2026 21:00:00.x", {}, std::nullopt},
      {"10/30/2026 21:00:00.1\xC3\xA9", {}, std::nullopt},
      // Suffixes.
      {"10/30/2026 21:00:00.5000+2", {}, base + 500, 120},
      {"10/30/2026 21:00:00-05:30", {}, base, -330},
      {"10/30/2026 21:00:00.7758-4", {}, base + 775, -240},
      {"10/30/2026 21:00:00+5.5", {}, base, 330},
      {"10/30/2026 21:00:00+abc", {}, base},  // unreadable suffix: none, line still readable
      {"10/30/2026 21:00:00 +2", {}, std::nullopt},  // the clock keeps its blank: "00 " is no number
      // Clock parts and bounds.
      {"10/30/2026 21:00:00:99", {}, base},
      {"10/30/2026 23:59:60", {}, wall_ms(2026, 10, 30, 23, 59, 60)},  // leap second
      {"10/30/2026 21:00", {}, std::nullopt},
      {"10/30/2026 24:00:00", {}, std::nullopt},
      {"10/30/2026 21:60:00", {}, std::nullopt},
      {"10/30/2026 21:00:61", {}, std::nullopt},
      {"10/30/2026 21:0a:00", {}, std::nullopt},
      {"10/30/2026 :00:00", {}, std::nullopt},
      {"10/30/2026 99999999999:00:00", {}, std::nullopt},
      // Dates.
      {"2/31/2026 00:00:00", {}, wall_ms(2026, 3, 3)},
      {"12/31/2026 00:00:00", {}, wall_ms(2026, 12, 31)},
      {"13/30/2026 21:00:00", {}, std::nullopt},
      {"0/30/2026 21:00:00", {}, std::nullopt},
      {"10/0/2026 21:00:00", {}, std::nullopt},
      {"10/32/2026 21:00:00", {}, std::nullopt},
      {"10 21:00:00", {}, std::nullopt},
      {"10/ 21:00:00", {}, std::nullopt},
      {"10/30/ 21:00:00", {}, std::nullopt},
      {"10/30/20x6 21:00:00", {}, std::nullopt},
      {"-10/30/2026 21:00:00", {}, std::nullopt},
      {"10/30/2026", {}, std::nullopt},
      {"", {}, std::nullopt},
      // Years far out of range: readable while the milliseconds fit, unreadable beyond.
      {"1/1/-100000000 00:00:00", {}, wall_ms(-99998000, 1, 1)},  // below 100, so 2000 is added
      {"1/1/292000000 00:00:00", {}, wall_ms(292000000, 1, 1)},
      {"1/1/293000000 00:00:00", {}, std::nullopt},
      {"1/1/-293000000 00:00:00", {}, std::nullopt},
      {"12/31/9223372036854775807 23:59:59", {}, std::nullopt},
      {"1/1/-9223372036854775808 00:00:00", {}, std::nullopt},
      {"1/1/9223372036854775808 00:00:00", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_log_time(c.text, c.year_hint);
    if (!c.local_ms) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->local_ms, *c.local_ms) << c.text;
    EXPECT_EQ(got->suffix_offset_min, c.suffix) << c.text;
  }
}

// The computer's time-zone rules, pinned for the test and restored after it.
class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZone, OffsetsIncludingSkippedAndRepeatedHours) {
  struct Case {
    const char* tz;
    int64_t local_ms;
    int32_t minutes;
  } cases[] = {
      {"UTC", wall_ms(2026, 7, 1, 12), 0},
      {"America/New_York", wall_ms(2026, 1, 15, 12), -300},
      {"America/New_York", wall_ms(2026, 7, 1, 12), -240},
      // Clocks go forward at 02:00 on 8 March: 02:30 is read at the instant 02:30 UTC (EST).
      {"America/New_York", wall_ms(2026, 3, 8, 1, 59, 59), -300},
      {"America/New_York", wall_ms(2026, 3, 8, 2, 30), -300},
      {"America/New_York", wall_ms(2026, 3, 8, 3, 0), -240},
      // Clocks go back at 02:00 on 1 November: 01:30 happens twice, the first time in EDT.
      {"America/New_York", wall_ms(2026, 11, 1, 1, 30), -240},
      {"America/New_York", wall_ms(2026, 11, 1, 1, 59, 59, 999), -240},
      {"America/New_York", wall_ms(2026, 11, 1, 2, 0), -300},
      // London goes forward at 01:00 UTC: the skipped 01:30 is read at 01:30 UTC, already BST.
      {"Europe/London", wall_ms(2026, 3, 29, 1, 30), 60},
      {"Europe/London", wall_ms(2026, 10, 25, 1, 30), 60},
      {"Europe/London", wall_ms(2026, 10, 25, 2, 0), 0},
      {"Asia/Kolkata", wall_ms(2026, 10, 30, 21), 330},
      {"America/St_Johns", wall_ms(2026, 1, 10, 8), -210},
      {"Australia/Lord_Howe", wall_ms(2026, 4, 5, 1, 45), 660},  // a repeated half hour
      {"Australia/Lord_Howe", wall_ms(2026, 4, 5, 2, 0), 630},
      {"Asia/Kathmandu", wall_ms(1919, 12, 31, 23, 50), 341},  // local mean time, 5:41:16
      {"Asia/Kathmandu", wall_ms(1919, 12, 31, 23, 40), 341},
      {"Asia/Kathmandu", wall_ms(1920, 1, 1, 0, 0), 330},
      {"Asia/Kathmandu", wall_ms(1986, 1, 1, 0, 10), 345},  // a skipped quarter hour
      // Negative milliseconds are floored, not truncated.
      {"America/New_York", -1, -300},
      // Outside the calendar range the rules are not asked.
      {"America/New_York", wall_ms(10000, 1, 1), 0},
      {"America/New_York", wall_ms(0, 12, 31), 0},
      {"America/New_York", std::numeric_limits<int64_t>::min(), 0},
      {"America/New_York", std::numeric_limits<int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    use(c.tz);
    EXPECT_EQ(local_utc_offset_minutes(c.local_ms), c.minutes) << c.tz << " " << c.local_ms;
  }
}

TEST_F(TimeZone, TheHourCacheAnswersLikeTheRulesEverywhere) {
  struct Window {
    const char* tz;
    int64_t from;
  } windows[] = {
      {"America/New_York", wall_ms(2026, 3, 7)},    {"America/New_York", wall_ms(2026, 10, 31)},
      {"Europe/London", wall_ms(2026, 3, 28)},      {"Australia/Lord_Howe", wall_ms(2026, 4, 4)},
      {"Australia/Lord_Howe", wall_ms(2026, 10, 3)}, {"Asia/Kathmandu", wall_ms(1919, 12, 31)},
      {"Asia/Kathmandu", wall_ms(1985, 12, 31)},    {"America/St_Johns", wall_ms(2026, 3, 7)},
  };
  for (const auto& w : windows) {
    use(w.tz);
    LocalOffsetFn cached = computer_local_offset();
    // Every 37 seconds over three days, going forward, then a few jumps backward.
    for (int64_t t = w.from; t < w.from + 3 * kDayMs; t += 37'000)
      ASSERT_EQ(cached(t), local_utc_offset_minutes(t)) << w.tz << " " << t;
    for (int64_t t = w.from + 3 * kDayMs; t > w.from; t -= 3'599'000)
      ASSERT_EQ(cached(t), local_utc_offset_minutes(t)) << w.tz << " " << t;
  }
}

TEST(FixedOffset, AnswersTheSameEverywhere) {
  const LocalOffsetFn f = fixed_local_offset(-300);
  EXPECT_EQ(f(0), -300);
  EXPECT_EQ(f(std::numeric_limits<int64_t>::min()), -300);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The per-second shortcut must give exactly what the full reading gives, line after line,
// whatever the lines hold.
TEST(LogTimeReader, AgreesWithTheFullReading) {
  std::mt19937 rng(11);
  const std::vector<std::string> seconds = {
      "10/30/2026 21:00:00", "10/30/2026 21:00:01", "10/30 21:00:01",      "10/30/2026  21:00:01",
      "10/30/2026 21:00:01:5", "10/30/2026 21:0+0:01", "1/1/292277026 23:59:59", "10/30/2026 21:00:61",
      "10/30/20.26 21:00:00", "10/30/2026/1.5 21:00:00",
  };
  const std::vector<std::string> rests = {
      "",        ".5",   ".1234", ".",      ".12x", ".x",   ".5-4",  ".7758+05:30", ".5+abc",
      ".5 ",     ".5\xE3\x80\x80", ".5 +2", ".5:7", ".123-", ".0000-05:30", ".9999",  ".5.5",
  };
  LogTimeReader reader;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = seconds[rng() % seconds.size()] + rests[rng() % rests.size()];
    const std::optional<int32_t> hint = rng() % 4 ? std::nullopt : std::optional<int32_t>(2020 + rng() % 3);
    ASSERT_EQ(reader.read(text, hint), read_log_time(text, hint)) << text;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Three or four bytes after the second's "." are the usual fraction: every such text made of
// digits and the bytes next to them (in ASCII and with the top bit set) reads as the full reading
// reads it, right after a line of the same second.
TEST(LogTimeReader, ShortFractionsOfAnyBytesAgreeWithTheFullReading) {
  const std::string alphabet = "059/:;+- p\xB5\xB0";
  const std::string second = "10/30/2026 21:00:01";
  LogTimeReader reader;
  for (const std::size_t width : {3u, 4u}) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < width; ++k) count *= alphabet.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::string fraction;
      for (std::size_t k = 0, m = n; k < width; ++k, m /= alphabet.size()) fraction += alphabet[m % alphabet.size()];
      ASSERT_TRUE(reader.read(second + ".0001", std::nullopt).has_value());
      const std::string text = second + "." + fraction;
      ASSERT_EQ(reader.read(text, std::nullopt), read_log_time(text, std::nullopt)) << text;
    }
  }
}

}  // namespace
}  // namespace kv
