#pragma once
// Combat-log time stamps: the calendar, the time-zone suffix, the computer's time-zone rules and
// the reading of one line's time stamp into local wall-clock milliseconds.
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "combatlog/bytes16.hpp"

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
  // Inline, for the parser's call on every line: the usual time stamp is the second last read,
  // its ".", and the clock's three or four fraction digits. It then starts and ends with a
  // printable ASCII byte, so nothing is trimmed, and its first "." is the one after the second.
  std::optional<LogTime> read(std::string_view timestamp, std::optional<int32_t> year_hint) {
    const std::size_t len = second_.size();
    const std::size_t digits = timestamp.size() - len - 1;
    if (valid_ && timestamp.size() > len && (digits == 3 || digits == 4) && timestamp[len] == '.' &&
        year_hint == second_hint_ && timestamp[0] > ' ' && timestamp[0] < 0x7F && same_second(timestamp.data())) {
      // Byte k of `w` is digit k.
      const auto* f = reinterpret_cast<const unsigned char*>(timestamp.data() + len + 1);
      uint32_t w = 0;
      if (digits == 4) {
        std::memcpy(&w, f, 4);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      } else {
        w = uint32_t{f[0]} | uint32_t{f[1]} << 8 | uint32_t{f[2]} << 16 | uint32_t{'0'} << 24;
      }
      int64_t local_ms = 0;
      if ((w & 0xF0F0F0F0u) == 0x30303030u && ((w + 0x06060606u) & 0xF0F0F0F0u) == 0x30303030u &&
          !__builtin_add_overflow(second_ms_, (w & 0xF) * 100 + (w >> 8 & 0xF) * 10 + (w >> 16 & 0xF), &local_ms))
        return LogTime{local_ms, std::nullopt};
    }
    return read_whole(timestamp, year_hint);
  }

 private:
  // Whether the time stamp at `text` starts with the second's text; that is some 16 to 32 bytes
  // long, compared in two overlapping steps of 16.
  bool same_second(const char* text) const {
    const std::size_t n = second_.size();
    if (n < 16 || n > 32) return std::memcmp(text, second_.data(), n) == 0;
    const auto* x = reinterpret_cast<const unsigned char*>(text);
    const auto* y = reinterpret_cast<const unsigned char*>(second_.data());
    using combatlog::load16;
    const auto same = (load16(x) == load16(y)) & (load16(x + n - 16) == load16(y + n - 16));
    return combatlog::bits_of(combatlog::as_bytes(same)) == 0xFFFF;
  }
  // Every other time stamp, read as read_log_time reads it.
  std::optional<LogTime> read_whole(std::string_view timestamp, std::optional<int32_t> year_hint);

  std::string second_;  // the time stamp up to its ".", as last read
  std::optional<int32_t> second_hint_;
  int64_t second_ms_ = 0;  // its local milliseconds
  bool valid_ = false;
};

}  // namespace kv
