// Any bytes, fed in any chunks, parse without a crash or a hang, and exactly as the whole text
// parses in one call: same lines, counters, offsets, times, header values and remembered units.
// The fast paths of the line path (the field splitter, the per-second time-stamp shortcut) agree
// with the plain rules on every line.
#include "../tests/support/reference_fields.hpp"
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/parser.hpp"

namespace {

struct Outcome {
  uint64_t lines, bad_lines, skipped_events, offset;
  int64_t last_local_ms, last_utc_ms;
  std::optional<int32_t> tz_offset_min;
  std::size_t summaries;
  kv::LogMeta meta;
  std::size_t names, pet_owners;
  bool operator==(const Outcome&) const = default;
};

kv::CombatLogParser make_parser() {
  return kv::CombatLogParser(kv::ParserData::from_file(kv::builtin_parser_data_file()), kv::computer_local_offset());
}

Outcome outcome_of(const kv::CombatLogParser& p, std::size_t summaries) {
  return {p.lines,     p.bad_lines, p.skipped_events,   p.offset,          p.last_local_ms, p.last_utc_ms,
          p.tz_offset_min, summaries, p.meta, p.guid_name.size(), p.pet_owner.size()};
}

using kv::testing::split_plainly;

void check_line_paths(std::string_view text, kv::LogTimeReader& times) {
  std::vector<kv::FieldSpan> spans;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, nl - start);
    const std::size_t sep = line.find("  ");
    const std::string_view stamp = line.substr(0, sep);
    const std::optional<int32_t> hint = line.size() % 3 ? std::nullopt : std::optional<int32_t>(2024);
    if (times.read(stamp, hint) != kv::read_log_time(stamp, hint)) std::abort();
    kv::split_fields(line, spans);
    const kv::EventFields fields{line, spans};
    const auto plain = split_plainly(line);
    if (plain.size() != fields.size()) std::abort();
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (plain[i] != fields.get(i)) std::abort();
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the chunk sizes; the rest is the log.
  const std::size_t small = 1 + data[0] % 16, large = 1 + data[1] * 4;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  kv::CombatLogParser whole = make_parser();
  const std::size_t n = kv::parse_combat_log_text(whole, text).size();
  const Outcome expected = outcome_of(whole, n);
  const auto newlines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (expected.lines != newlines + (!text.empty() && text.back() != '\n') || expected.bad_lines > expected.lines ||
      expected.offset != text.size())
    std::abort();

  kv::CombatLogParser chunked = make_parser();
  std::string pending;
  uint64_t pending_start = 0;
  std::size_t pos = 0, turn = 0;
  while (pos < text.size()) {
    const std::size_t take = std::min(turn++ % 2 ? large : small, text.size() - pos);
    pending.append(text.substr(pos, take));
    pos += take;
    const uint64_t used = chunked.feed(pending, pending_start);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    pending_start += used;
  }
  if (!pending.empty()) {
    std::string scratch;
    chunked.parse_line(kv::decode_line(pending, scratch), text.size());
  }
  chunked.finish(text.size());
  if (outcome_of(chunked, chunked.finished.size()) != expected) std::abort();

  kv::LogTimeReader times;
  check_line_paths(text, times);
  return 0;
}
