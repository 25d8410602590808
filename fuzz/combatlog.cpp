// Any bytes, fed in pieces of any sizes, parse without a crash or a hang, and exactly as the whole
// text parses in one call: the same summaries field by field, counters, safe-restart offset,
// times, header values, zone, remembered units and buffs. Every buffer the parser is handed holds
// exactly its bytes (a string's spare room would hide a read past its end from the sanitizer,
// and the line scans read 16 and 64 bytes at a time). The fast paths of the line path (the field
// splitter, the per-second time-stamp shortcut) agree with the plain rules on every line.
#include "../tests/support/reference_fields.hpp"
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combatlog/parser.hpp"

namespace {

// What a parser shows once the whole log went in.
struct Outcome {
  std::vector<kv::PullSummary> summaries;
  uint64_t lines, bad_lines, skipped_events, offset, line_start;
  int64_t last_local_ms, last_utc_ms;
  std::optional<int32_t> tz_offset_min, year_hint;
  kv::LogMeta meta;
  std::optional<kv::Zone> zone;
  kv::InsertionMap<std::string> guid_name, pet_owner;
  kv::TextMap<std::set<uint32_t>> auras;
  std::map<std::string, std::vector<uint32_t>> auras_at_offset;
  bool operator==(const Outcome&) const = default;
};

kv::CombatLogParser make_parser() {
  return kv::CombatLogParser(kv::ParserData::from_file(kv::builtin_parser_data_file()), kv::computer_local_offset());
}

Outcome outcome_of(const kv::CombatLogParser& p, std::vector<kv::PullSummary> summaries) {
  return {std::move(summaries), p.lines,      p.bad_lines, p.skipped_events, p.offset,    p.line_start,
          p.last_local_ms,      p.last_utc_ms, p.tz_offset_min, p.year_hint, p.meta,      p.zone,
          p.guid_name,          p.pet_owner,  p.auras,     p.auras_at_offset()};
}

// A copy of the bytes in a block of exactly their size.
struct Exact {
  explicit Exact(std::string_view a, std::string_view b = {}) : size(a.size() + b.size()), bytes(new char[size]) {
    if (!a.empty()) std::memcpy(bytes.get(), a.data(), a.size());
    if (!b.empty()) std::memcpy(bytes.get() + a.size(), b.data(), b.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// A piece size from one byte: 1 to 64, about the scans' block sizes, or up to some 8 KB.
std::size_t piece_size(std::uint8_t b) { return b < 0x80 ? 1 + b % 64 : 1 + std::size_t{b & 0x7Fu} * 61; }

using kv::testing::split_plainly;

void check_line_paths(std::string_view text, kv::LogTimeReader& times) {
  std::vector<kv::FieldSpan> spans;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    const Exact copy(text.substr(start, nl - start));
    const std::string_view line = copy.view();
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
  // The first four bytes choose the piece sizes, taken in turn; the rest is the log.
  constexpr std::size_t kChoices = 4;
  if (size < kChoices) return 0;
  std::size_t sizes[kChoices];
  for (std::size_t i = 0; i < kChoices; ++i) sizes[i] = piece_size(data[i]);
  const std::string_view text(reinterpret_cast<const char*>(data) + kChoices, size - kChoices);

  kv::CombatLogParser whole = make_parser();
  const Outcome expected = outcome_of(whole, kv::parse_combat_log_text(whole, text));
  const auto newlines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (expected.lines != newlines + (!text.empty() && text.back() != '\n') || expected.bad_lines > expected.lines ||
      expected.offset != text.size())
    std::abort();

  // As the tailer feeds a growing log: the unfinished last line in front of each new piece, the
  // summaries taken out after every feed.
  kv::CombatLogParser pieces = make_parser();
  std::vector<kv::PullSummary> summaries;
  const auto take_summaries = [&] {
    for (kv::PullSummary& s : pieces.finished) summaries.push_back(std::move(s));
    pieces.finished.clear();
  };
  std::string carried;
  std::size_t read = 0, turn = 0;
  uint64_t last_offset = 0;
  while (read < text.size()) {
    const std::size_t take = std::min(sizes[turn++ % kChoices], text.size() - read);
    const Exact chunk(carried, text.substr(read, take));
    const uint64_t base = read - carried.size();
    const uint64_t used = pieces.feed(chunk.view(), base);
    if (used > chunk.size) std::abort();
    read += take;
    carried.assign(chunk.view().substr(used));
    if (carried.find('\n') != std::string::npos) std::abort();
    // The safe-restart offset only moves forward, and never past a line the parser was given.
    if (pieces.offset < last_offset || pieces.offset > base + used) std::abort();
    last_offset = pieces.offset;
    take_summaries();
  }
  if (!carried.empty()) {
    const Exact last(carried);
    std::string scratch;
    pieces.parse_line(kv::decode_line(last.view(), scratch), text.size());
  }
  pieces.finish(text.size());
  take_summaries();
  if (!(outcome_of(pieces, std::move(summaries)) == expected)) std::abort();

  kv::LogTimeReader times;
  check_line_paths(text, times);
  return 0;
}
