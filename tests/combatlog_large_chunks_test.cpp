// A raid night fed in chunks of any size, as the tailer feeds its passes, ends exactly where
// reading every line on its own ends: the same summaries, counters, offsets, maps and time-zone
// state, also with lines the parser must count as bad or mend.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combatlog/parser.hpp"
#include "support/raid_log.hpp"
#include "support/summary_json.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

CombatLogParser make_parser() {
  return CombatLogParser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(60));
}

struct End {
  Json summaries;
  uint64_t lines, bad_lines, skipped_events, offset, line_start;
  int64_t last_local_ms, last_utc_ms;
  std::optional<int32_t> tz_offset_min;
  std::vector<std::pair<std::string, std::string>> guid_name, pet_owner;
  std::map<std::string, std::vector<uint32_t>> auras;
  bool operator==(const End&) const = default;
};

// Fed in chunks of `chunk` bytes as the tailer feeds them, with the unconsumed tail passed again
// and a look at the parser between chunks as the tailer's checkpoint takes it.
End end_of(CombatLogParser& p, const std::vector<PullSummary>& all) {
  End end{testing::summaries_json(all), p.lines, p.bad_lines, p.skipped_events, p.offset, p.line_start,
          p.last_local_ms, p.last_utc_ms, p.tz_offset_min, {}, {}, p.auras_at_offset()};
  for (const auto& [k, v] : p.guid_name) end.guid_name.emplace_back(k, v);
  for (const auto& [k, v] : p.pet_owner) end.pet_owner.emplace_back(k, v);
  return end;
}

End parse_in_chunks(std::string_view text, std::size_t chunk, std::vector<uint64_t>* offsets = nullptr) {
  CombatLogParser p = make_parser();
  std::vector<PullSummary> all;
  std::string pending;
  uint64_t pending_start = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
    pending.append(text.substr(pos, chunk));
    const uint64_t used = p.feed(pending, pending_start);
    pending.erase(0, used);
    pending_start += used;
    if (offsets) offsets->push_back(p.offset);
    for (PullSummary& s : p.finished) all.push_back(std::move(s));
    p.finished.clear();
  }
  if (!pending.empty()) {
    std::string scratch;
    p.parse_line(decode_line(pending, scratch), text.size());
  }
  p.finish(text.size());
  for (PullSummary& s : p.finished) all.push_back(std::move(s));
  return end_of(p, all);
}

// A generated raid night with lines the parser must count as bad or mend on the way: invalid
// UTF-8, carriage returns, empty lines, lines without a time stamp, time-zone suffixes.
std::string awkward_raid_log() {
  const std::string raid = testing::generate_raid_log(3'000'000);
  std::string out;
  std::size_t start = 0, n = 0;
  while (start < raid.size()) {
    const std::size_t nl = raid.find('\n', start);
    std::string line = raid.substr(start, nl - start);
    start = nl + 1;
    switch (++n % 997) {
      case 11: line += "\r"; break;
      case 222: line.insert(line.size() / 2, "\xFF\xC3"); break;
      case 333: out += "\n"; break;
      case 444: out += "no separator here\n"; break;
      case 555: out += "13/30/2026 21:00:44.0000  SPELL_CAST_START,x\n"; break;
      case 666: line.insert(line.find("  "), "-5"); break;
      case 777: line.insert(line.find("  "), "+05:30"); break;
      default: break;
    }
    out += line;
    out += '\n';
  }
  out += "10/30/2026 23:59:59.0000  SPELL_DAMAGE,last,line";
  return out;
}

TEST(LargeChunks, EndAsLineByLine) {
  const std::string text = awkward_raid_log();
  ASSERT_GT(text.size(), 2'000'000u);
  const End by_line = parse_in_chunks(text, 4096);
  EXPECT_GT(by_line.summaries.size(), 0u);
  EXPECT_GT(by_line.bad_lines, 0u);
  EXPECT_TRUE(by_line.tz_offset_min.has_value());
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{100'003}, std::size_t{1} << 20, text.size()}) {
    SCOPED_TRACE(::testing::Message() << "chunks of " << chunk);
    EXPECT_TRUE(parse_in_chunks(text, chunk) == by_line);
  }
}

TEST(LargeChunks, AFileReadAheadEndsAsLineByLine) {
  // Pieces read on a second thread meet lines cut at their ends, a line longer than several
  // pieces, and a last line without newline.
  std::string text = awkward_raid_log();
  text.insert(text.find('\n', text.size() / 3) + 1,
              "10/30/2026 21:00:40.0000  SPELL_DAMAGE," + std::string(700'000, 'y') + "\n");
  const testing::TempDir dir;
  testing::TempDir::write(dir.path() / "log.txt", text);
  const End by_line = parse_in_chunks(text, 4096);
  for (std::size_t piece : {std::size_t{65536}, std::size_t{100'003}, std::size_t{256} << 10}) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    CombatLogParser p = make_parser();
    auto got = parse_combat_log_file(p, dir.path() / "log.txt", piece);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(p.finished.empty());
    EXPECT_TRUE(end_of(p, *got) == by_line);
  }
}

TEST(LargeChunks, OffsetsBetweenChunksAreThoseOfLineByLine) {
  // The tailer's checkpoint between two chunks sees the safe-restart offset that parsing the
  // same lines one by one gives.
  const std::string text = awkward_raid_log();
  std::vector<uint64_t> chunked, spot;
  parse_in_chunks(text, 300'000, &chunked);
  CombatLogParser p = make_parser();
  std::string pending, scratch;
  uint64_t pending_start = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += 300'000) {
    pending.append(text.substr(pos, 300'000));
    // Line by line, through parse_line.
    const uint64_t used = for_each_line(pending, pending_start, scratch,
                                        [&](std::string_view line, uint64_t end) { p.parse_line(line, end); });
    pending.erase(0, used);
    pending_start += used;
    spot.push_back(p.offset);
  }
  EXPECT_EQ(chunked, spot);
}

}  // namespace
}  // namespace kv
