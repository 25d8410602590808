#pragma once
// Combat-log time stamps: the calendar, the time-zone suffix, the computer's time-zone rules and
// the reading of one line's time stamp into local wall-clock milliseconds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Maps a local wall-clock time (milliseconds since 1970-01-01 as the log writes it) to the UTC
// offset in minutes in force at that wall-clock time.
using LocalOffsetFn = std::function<int32_t(int64_t local_ms)>;

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar. The month is expected in
// 1..12; results beyond the 64-bit range are clamped.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

// The computer's time-zone rules at a local wall-clock time: a repeated hour takes the earlier
// instant's offset, a skipped hour the offset in force at the instant whose UTC reading equals
// the wall-clock reading. 0 outside the years 1 to 9999.
int32_t local_utc_offset_minutes(int64_t local_ms);

// A time-zone suffix from its sign on ("+2", "-05:30", "+5.5"); none when it does not read.
std::optional<int32_t> parse_utc_offset_minutes(std::optional<std::string_view> suffix);

// Providers: the computer's time zone, each answer kept for its local hour (a log asks for the
// same hour thousands of times); and one fixed offset.
LocalOffsetFn computer_local_offset();
LocalOffsetFn fixed_local_offset(int32_t minutes);

// One line's time stamp read as local wall-clock milliseconds, with the suffix's offset when it
// had one that reads. None when the time stamp is unreadable.
struct LogTime {
  int64_t local_ms = 0;
  std::optional<int32_t> suffix_offset_min;
  bool operator==(const LogTime&) const = default;
};
// `year_hint` stands for a year the date leaves out (2026 without a hint).
std::optional<LogTime> read_log_time(std::string_view timestamp, std::optional<int32_t> year_hint);

// read_log_time for a log's lines one after another: the lines of one second share everything
// up to the fraction's ".", so that part is read once per second and only the fraction and the
// suffix per line. Gives exactly what read_log_time gives.
class LogTimeReader {
 public:
  std::optional<LogTime> read(std::string_view timestamp, std::optional<int32_t> year_hint);

 private:
  // The reading of a time stamp that is not simply a fraction of the second last read.
  [[gnu::noinline]] std::optional<LogTime> read_whole(std::string_view timestamp, std::optional<int32_t> year_hint);

  std::string second_;  // the time stamp up to its ".", as last read
  std::optional<int32_t> second_hint_;
  int64_t second_ms_ = 0;  // its local milliseconds
  bool valid_ = false;
};

}  // namespace kv
