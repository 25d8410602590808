// The combat-log parser's line path: bytes to lines in chunks of any size, the line grammar and
// its counters, time-zone offsets, the safe-restart offset, finishing, and the real logs.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "combatlog/parser.hpp"
#include "core/fs.hpp"
#include "support/expected.hpp"
#include "support/summary_json.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

constexpr std::string_view kGood = "10/30/2026 21:00:00.5000  SPELL_DAMAGE,a,b";

std::string fixture() {
  auto text = read_file(KV_TEST_FIXTURES_DIR "/combatlog/excerpt.txt");
  EXPECT_TRUE(text) << "fixture missing";
  return text ? *text : std::string();
}

// The fixture with what real files add: CRLF and CR CR LF ends, an empty line, lines that are
// not log lines, bytes that are not UTF-8, a time-zone suffix, and a last line without newline.
std::string awkward_text() {
  std::string t = fixture();
  t += "10/30/2026 21:00:42.0000  SPELL_CAST_START,Player-1403-0A1B2C3D,\"Bj\xC3\xB8rn\",0x512,0x0\r\n";
  t += "10/30/2026 21:00:43.0000  SPELL_CAST_START,x\r\r\n";
  t += "\n";
  t += "garbage without separator\n";
  t += "13/30/2026 21:00:44.0000  SPELL_CAST_START,x\n";
  t += "10/30/2026 21:00:45.0000  SPELL_DAMAGE,Player-1,\"Bad\xFF\xFEname\",0x512\n";
  t += "10/30/2026 21:00:46.0000-4  SPELL_DAMAGE,\"\xE2\x82\xAC\"\n";
  t += "10/30/2026 21:00:47.0000  SPELL_DAMAGE,last,line";
  return t;
}

struct Seen {
  std::vector<std::pair<std::string, uint64_t>> lines;
  bool operator==(const Seen&) const = default;
};

// Feeds the text as the tailer does: chunk by chunk, the unconsumed tail passed again in front of
// the next bytes; the rest at the end is a last line without newline.
template <class Feed, class Last>
void in_chunks(std::string_view text, std::size_t chunk, Feed&& feed, Last&& last) {
  std::string pending;
  uint64_t pending_start = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
    pending.append(text.substr(pos, chunk));
    const uint64_t used = feed(std::string_view(pending), pending_start);
    pending.erase(0, used);
    pending_start += used;
  }
  if (!pending.empty()) last(std::string_view(pending));
}

Seen lines_in_chunks(std::string_view text, std::size_t chunk) {
  Seen seen;
  std::string scratch;
  auto record = [&](std::string_view line, uint64_t end) { seen.lines.emplace_back(std::string(line), end); };
  in_chunks(
      text, chunk, [&](std::string_view c, uint64_t base) { return for_each_line(c, base, scratch, record); },
      [&](std::string_view rest) { record(decode_line(rest, scratch), text.size()); });
  return seen;
}

struct Outcome {
  uint64_t lines, bad_lines, skipped_events, offset;
  int64_t last_local_ms, last_utc_ms;
  std::optional<int32_t> tz_offset_min;
  std::size_t summaries;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const CombatLogParser& p, std::size_t summaries) {
  return {p.lines, p.bad_lines, p.skipped_events, p.offset, p.last_local_ms, p.last_utc_ms, p.tz_offset_min, summaries};
}

CombatLogParser make_parser(int32_t fixed_offset = 60) {
  return CombatLogParser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(fixed_offset));
}

Outcome parse_in_chunks(std::string_view text, std::size_t chunk) {
  CombatLogParser p = make_parser();
  in_chunks(
      text, chunk, [&](std::string_view c, uint64_t base) { return p.feed(c, base); },
      [&](std::string_view rest) {
        std::string scratch;
        p.parse_line(decode_line(rest, scratch), text.size());
      });
  p.finish(text.size());
  const std::size_t n = p.finished.size();
  return outcome_of(p, n);
}

TEST(Feed, EveryChunkSizeGivesTheSameLinesCountersAndOffsets) {
  const std::string text = awkward_text();
  const Seen whole = lines_in_chunks(text, text.size());
  CombatLogParser p = make_parser();
  const auto summaries = parse_combat_log_text(p, text).size();
  const Outcome expected = outcome_of(p, summaries);
  ASSERT_EQ(whole.lines.size(), 21u);
  EXPECT_EQ(expected.lines, 21u);
  EXPECT_EQ(expected.bad_lines, 2u);
  EXPECT_EQ(expected.offset, text.size());
  for (std::size_t chunk = 1; chunk <= text.size(); ++chunk) {
    ASSERT_EQ(lines_in_chunks(text, chunk), whole) << "chunk " << chunk;
    ASSERT_EQ(parse_in_chunks(text, chunk), expected) << "chunk " << chunk;
  }
}

TEST(Feed, EverySplitIntoTwoChunksGivesTheSameLines) {
  const std::string text = awkward_text();
  const Seen whole = lines_in_chunks(text, text.size());
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Seen seen;
    std::string scratch;
    auto record = [&](std::string_view line, uint64_t end) { seen.lines.emplace_back(std::string(line), end); };
    const uint64_t used = for_each_line(std::string_view(text).substr(0, cut), 0, scratch, record);
    const std::string rest = text.substr(used);
    const uint64_t used2 = for_each_line(rest, used, scratch, record);
    if (used + used2 < text.size()) record(decode_line(std::string_view(text).substr(used + used2), scratch), text.size());
    ASSERT_EQ(seen, whole) << "cut at " << cut;
  }
}

TEST(Feed, LinesAreDecodedWhole) {
  std::string scratch;
  std::vector<std::string> got;
  auto record = [&](std::string_view line, uint64_t) { got.emplace_back(line); };
  // No newline: nothing consumed, nothing parsed.
  EXPECT_EQ(for_each_line("10/30 21:00:00.000  X,\xC3", 0, scratch, record), 0u);
  EXPECT_TRUE(got.empty());
  // An "ø" cut in two by the chunk boundary arrives whole.
  const std::string text = "a\xC3\xB8" "b\n";
  EXPECT_EQ(for_each_line(std::string_view(text).substr(0, 2), 0, scratch, record), 0u);
  EXPECT_EQ(for_each_line(text, 0, scratch, record), text.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "a\xC3\xB8" "b");
  // Invalid sequences become U+FFFD; the rest of the line stays.
  got.clear();
  for_each_line("x\xFFy\xE2\x82z\xED\xA0\x80\n\xF4\x90\x80\x80\n", 0, scratch, record);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(got[1], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // End offsets count from the chunk's place in the file, and never wrap.
  std::vector<uint64_t> ends;
  for_each_line("a\nbc\n", 1000, scratch, [&](std::string_view, uint64_t end) { ends.push_back(end); });
  EXPECT_EQ(ends, (std::vector<uint64_t>{1002, 1005}));
  ends.clear();
  for_each_line("a\nb\n", UINT64_MAX - 2, scratch, [&](std::string_view, uint64_t end) { ends.push_back(end); });
  EXPECT_EQ(ends, (std::vector<uint64_t>{UINT64_MAX, UINT64_MAX}));
}

TEST(Feed, AnInvalidByteLeavesTheLineReadable) {
  CombatLogParser p = make_parser();
  const std::string line = "10/30/2026 21:00:00.5000  SPELL_DAMAGE,Player-1,\"B\xFFn\",0x512\n";
  EXPECT_EQ(p.feed(line, 0), line.size());
  EXPECT_EQ(p.lines, 1u);
  EXPECT_EQ(p.bad_lines, 0u);
  EXPECT_EQ(p.offset, line.size());
}

TEST(ParseLine, CountersAndWhatABadLineLeavesAlone) {
  struct Case {
    std::string line;
    bool bad;
  } cases[] = {
      {std::string(kGood), false},
      {std::string(kGood) + "\r", false},
      {std::string(kGood) + "\r\r\n\r", false},
      {"", false},  // an empty line is no bad line
      {"\r\n", false},
      {"no separator", true},
      {"10/30/2026 21:00:00 SPELL_DAMAGE,x", true},
      {"10/30/2026 21:00  SPELL_DAMAGE,x", true},  // no seconds
      {"13/30/2026 21:00:00  SPELL_DAMAGE,x", true},
      {"10/0/2026 21:00:00  SPELL_DAMAGE,x", true},
      {"10/30/2026 24:00:00  SPELL_DAMAGE,x", true},
      {"10/30/2026 21:60:00  SPELL_DAMAGE,x", true},
      {"10/30/2026 21:00:00.5x  SPELL_DAMAGE,x", true},
      {"  10/30/2026 21:00:00  SPELL_DAMAGE,x", true},  // the separator comes first: empty time stamp
      {"10/30/2026 21:00:60  SPELL_DAMAGE,x", false},
      {"2/31/2026 21:00:00  SPELL_DAMAGE,x", false},
      {"10/30/2026 21:00:00  ", false},  // an empty event text is still a line
  };
  for (const auto& c : cases) {
    CombatLogParser p = make_parser();
    p.last_local_ms = 11;
    p.last_utc_ms = 22;
    p.offset = 33;
    p.parse_line(c.line, 100);
    EXPECT_EQ(p.lines, 1u) << c.line;
    EXPECT_EQ(p.bad_lines, c.bad ? 1u : 0u) << c.line;
    if (c.bad) {
      EXPECT_EQ(p.last_local_ms, 11) << c.line;
      EXPECT_EQ(p.last_utc_ms, 22) << c.line;
      EXPECT_EQ(p.offset, 33u) << c.line;
    } else {
      EXPECT_EQ(p.offset, 100u) << c.line;
    }
  }
}

TEST(ParseLine, TimesAndTheirOffsets) {
  int calls = 0;
  CombatLogParser p(ParserData{}, [&calls](int64_t) {
    ++calls;
    return 60;
  });
  const int64_t local = ((20756LL * 86400 + 21 * 3600) * 1000) + 500;

  p.parse_line("10/30/2026 21:00:00.5000  SPELL_DAMAGE,x", 1);
  EXPECT_EQ(p.last_local_ms, local);
  EXPECT_EQ(p.last_utc_ms, local - 60 * 60'000);  // the provider's offset, not stored
  EXPECT_EQ(p.tz_offset_min, std::nullopt);
  EXPECT_EQ(calls, 1);

  p.parse_line("10/30/2026 21:00:00.5000+abc  SPELL_DAMAGE,x", 2);  // unreadable suffix: as none
  EXPECT_EQ(p.bad_lines, 0u);
  EXPECT_EQ(p.last_utc_ms, local - 60 * 60'000);
  EXPECT_EQ(calls, 2);

  p.parse_line("10/30/2026 21:00:00.5000-5  SPELL_DAMAGE,x", 3);
  EXPECT_EQ(p.tz_offset_min, -300);
  EXPECT_EQ(p.last_utc_ms, local + 300 * 60'000);

  p.parse_line("10/30/2026 21:00:01.5000  SPELL_DAMAGE,x", 4);  // the stored offset, no provider
  EXPECT_EQ(p.last_utc_ms, local + 1000 + 300 * 60'000);
  EXPECT_EQ(calls, 2);

  p.parse_line("10/30/2026 21:00:02.0000+05:30  SPELL_DAMAGE,x", 5);
  EXPECT_EQ(p.tz_offset_min, 330);
  EXPECT_EQ(p.last_utc_ms, local + 1500 - 330 * 60'000);

  p.year_hint = 2024;
  p.parse_line("10/30 21:00:00.0000  SPELL_DAMAGE,x", 6);
  EXPECT_EQ(p.last_local_ms, (days_from_civil(2024, 10, 30) * 86400 + 21 * 3600) * 1000);
}

TEST(ParseLine, AnOffsetThatWouldOverflowMakesTheLineUnreadable) {
  CombatLogParser p = make_parser();
  // The latest representable date, pushed past the 64-bit range by a huge westward offset.
  p.parse_line("1/1/292277000 00:00:00-99999999999  SPELL_DAMAGE,x", 1);
  EXPECT_EQ(p.bad_lines, 1u);
  EXPECT_EQ(p.tz_offset_min, std::nullopt);  // nothing was stored
  EXPECT_EQ(p.offset, 0u);
}

TEST(ParseLine, FieldsOfTheEventText) {
  struct Case {
    std::string event;
    std::vector<std::string> fields;
  } cases[] = {
      {"SPELL_DAMAGE", {}},  // no comma: the whole text is the name
      {"ENCOUNTER_START,", {}},
      {"ZONE_CHANGE,2657,\"Nerub-ar Palace\",16", {"2657", "Nerub-ar Palace", "16"}},
      {"EMOTE\",x\",y", {"x\",y"}},  // the name ends at the first comma, quotes or not
      {" SPELL_DAMAGE,1", {"1"}},
  };
  for (const auto& c : cases) {
    CombatLogParser p = make_parser();
    const std::string line = "10/30/2026 21:00:00  " + c.event;
    p.parse_line(line, 1);
    const std::string_view rest = std::string_view(line).substr(line.find(',') == std::string::npos ? line.size() : line.find(',') + 1);
    std::vector<std::string> got;
    for (const FieldSpan& s : p.spans) got.emplace_back(rest.substr(s.start, s.end - s.start));
    EXPECT_EQ(got, c.fields) << c.event;
  }
}

TEST(LineKind, ExactCaseSensitiveNames) {
  struct Case {
    std::string_view name;
    LineKind kind;
  } cases[] = {
      {"COMBAT_LOG_VERSION", LineKind::LogHeader},
      {"ZONE_CHANGE", LineKind::ZoneChange},
      {"ENCOUNTER_START", LineKind::EncounterStart},
      {"ENCOUNTER_END", LineKind::EncounterEnd},
      {"COMBATANT_INFO", LineKind::CombatantInfo},
      {"SPELL_DAMAGE", LineKind::Event},
      {" COMBAT_LOG_VERSION", LineKind::Event},  // three spaces after the time stamp
      {"combat_log_version", LineKind::Event},
      {"ENCOUNTER_ENDS", LineKind::Event},
      {"ENCOUNTER_STAR", LineKind::Event},
      {"", LineKind::Event},
  };
  for (const auto& c : cases) EXPECT_EQ(line_kind(c.name), c.kind) << c.name;
}

TEST(SafeRestart, OffsetMovesOnlyBetweenFights) {
  CombatLogParser p = make_parser();
  p.parse_line(kGood, 10);
  EXPECT_EQ(p.offset, 10u);
  p.parse_line("", 11);
  EXPECT_EQ(p.offset, 11u);

  p.encounter = Encounter{};
  p.parse_line(kGood, 20);
  p.parse_line("", 21);
  EXPECT_EQ(p.offset, 11u);
  p.parse_line("10/30/2026 21:00:40.0000  ENCOUNTER_END,2902,\"Ulgrax\",16,20,1,40000", 30);
  EXPECT_EQ(p.offset, 30u);
  p.encounter.reset();

  p.trash.started = true;
  p.parse_line(kGood, 40);
  EXPECT_EQ(p.offset, 30u);
  p.parse_line("10/30/2026 21:00:41.0000  ENCOUNTER_END", 50);  // even with trash going on
  EXPECT_EQ(p.offset, 50u);
  p.parse_line("garbage", 60);  // a bad end line moves nothing
  EXPECT_EQ(p.offset, 50u);

  p.finish(70);
  EXPECT_EQ(p.offset, 70u);
  EXPECT_FALSE(p.trash.started);
  p.parse_line(kGood, 80);
  EXPECT_EQ(p.offset, 80u);
}

// What an encounter's start line closes has been handed out, so a restart must read on from that
// line: from further back the trash before it, or an encounter it ended, would be summed up twice.
TEST(SafeRestart, AnEncounterStartPutsTheOffsetAtItsOwnLine) {
  CombatLogParser p = make_parser();
  p.parse_line(kGood, 10);
  p.trash.started = true;
  p.parse_line(kGood, 20);
  p.parse_line(kGood, 30);
  EXPECT_EQ(p.offset, 10u);
  p.parse_line("10/30/2026 21:00:40.0000  ENCOUNTER_START,2902,\"Ulgrax\",16,20,2657", 45);
  EXPECT_EQ(p.offset, 30u);
  p.parse_line(kGood, 50);
  EXPECT_EQ(p.offset, 30u);
  // A second start closes the first encounter as unfinished: the offset comes to the second.
  p.parse_line("10/30/2026 21:00:50.0000  ENCOUNTER_START,2903,\"Sikran\",16,20,2657", 60);
  EXPECT_EQ(p.offset, 50u);
  EXPECT_EQ(p.finished.size(), 1u);

  // A parser resumed at a checkpoint counts its lines from there.
  CombatLogParser resumed = make_parser();
  resumed.offset = resumed.line_start = 500;
  resumed.parse_line(kGood, 510);
  resumed.encounter = Encounter{};
  resumed.parse_line("10/30/2026 21:00:50.0000  ENCOUNTER_START,2903,\"Sikran\",16,20,2657", 560);
  EXPECT_EQ(resumed.offset, 510u);
}

// A parser resumed at its offset reads again every buff change made since, so it must start from
// the buffs as they were there, not as they are now.
TEST(SafeRestart, BuffsAreKeptAsTheyWereAtTheOffset) {
  const auto aura = [](std::string_view time, std::string_view kind, std::string_view who, int spell) {
    return fmt::format("10/30/2026 {}  SPELL_AURA_{},Player-1-1,\"{}\",0x511,0x0,Player-1-1,\"{}\",0x511,0x0,{},\"x\",0x1,BUFF",
                       time, kind, who, who, spell);
  };
  const std::string died = "10/30/2026 21:00:09.0000  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,"
                           "Player-1-1,\"Ana\",0x511,0x0,0";
  CombatLogParser p = make_parser();
  p.parse_line(aura("21:00:00.0000", "APPLIED", "Ana", 1459), 10);
  p.parse_line(aura("21:00:00.1000", "APPLIED", "Ana", 21562), 20);
  p.parse_line(aura("21:00:00.2000", "APPLIED", "Bo", 1126), 30);
  using Auras = std::map<std::string, std::vector<uint32_t>>;
  EXPECT_EQ(p.auras_at_offset(), (Auras{{"Ana", {1459, 21562}}, {"Bo", {1126}}}));

  p.parse_line("10/30/2026 21:00:01.0000  ENCOUNTER_START,2902,\"Ulgrax\",16,20,2657", 40);
  p.parse_line(aura("21:00:02.0000", "REMOVED", "Ana", 1459), 50);
  p.parse_line(aura("21:00:03.0000", "APPLIED", "Ana", 1459), 60);
  p.parse_line(aura("21:00:04.0000", "APPLIED", "Cy", 465), 70);
  p.parse_line(aura("21:00:05.0000", "REMOVED", "Bo", 1126), 80);
  p.parse_line(died, 90);
  EXPECT_EQ(p.offset, 30u);
  EXPECT_EQ(p.auras_at_offset(), (Auras{{"Ana", {1459, 21562}}, {"Bo", {1126}}}));

  p.parse_line("10/30/2026 21:00:10.0000  ENCOUNTER_END,2902,\"Ulgrax\",16,20,1,9000", 100);
  EXPECT_EQ(p.auras_at_offset(), (Auras{{"Ana", {}}, {"Bo", {}}, {"Cy", {465}}}));
}

TEST(Finish, ClosesTheOpenEncounterAndStaysUsable) {
  CombatLogParser p = make_parser();
  p.tz_offset_min = -300;
  p.zone = Zone{2657, "Nerub-ar Palace", 16};
  p.guid_name.insert("Player-1", "A");
  p.encounter = Encounter{};
  p.finish(5);
  EXPECT_FALSE(p.encounter);
  EXPECT_EQ(p.finished.size(), 1u);
  EXPECT_EQ(p.offset, 5u);
  EXPECT_EQ(p.tz_offset_min, -300);
  EXPECT_EQ(p.zone, (Zone{2657, "Nerub-ar Palace", 16}));
  EXPECT_EQ(p.guid_name.size(), 1u);
  p.finish(6);
  EXPECT_EQ(p.finished.size(), 1u);
}

TEST(ParseCombatLogText, ParsesTheLastLineAndMovesTheSummariesOut) {
  CombatLogParser p = make_parser(0);
  p.encounter = Encounter{};
  const std::string text = "10/30/2026 21:00:00.0000  SPELL_DAMAGE,a\r\n10/30/2026 21:00:09.0000  SPELL_DAMAGE,b";
  const auto summaries = parse_combat_log_text(p, text);
  EXPECT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(p.finished.empty());
  EXPECT_EQ(p.lines, 2u);
  EXPECT_EQ(p.last_local_ms, (20756LL * 86400 + 21 * 3600 + 9) * 1000);
  EXPECT_EQ(p.offset, text.size());

  CombatLogParser empty = make_parser();
  EXPECT_TRUE(parse_combat_log_text(empty, "").empty());
  EXPECT_EQ(empty.lines, 0u);
}

// Reading a file in pieces of any size gives what the whole text gives: lines cut at every place,
// a line longer than several pieces, a last line without newline.
TEST(ParseCombatLogText, AFileReadInPiecesParsesAsItsWholeText) {
  const testing::TempDir dir;
  using testing::TempDir;
  std::string text = awkward_text();
  text.insert(text.size() / 2, "10/30/2026 21:00:40.0000  SPELL_DAMAGE," + std::string(20000, 'y') + "\n");
  TempDir::write(dir / "log.txt", text);
  TempDir::write(dir / "empty.txt", "");
  for (const std::string name : {"log.txt", "empty.txt"}) {
    const std::string bytes = TempDir::read(dir / name);
    CombatLogParser whole = make_parser();
    const auto expected = testing::summaries_json(parse_combat_log_text(whole, bytes));
    for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << name << " in pieces of " << piece);
      CombatLogParser p = make_parser();
      auto got = parse_combat_log_file(p, dir / name, piece);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(testing::summaries_json(*got), expected);
      EXPECT_EQ(p.lines, whole.lines);
      EXPECT_EQ(p.bad_lines, whole.bad_lines);
      EXPECT_EQ(p.offset, whole.offset);
      EXPECT_EQ(p.meta, whole.meta);
    }
  }
  CombatLogParser p = make_parser();
  ASSERT_FAILS_WITH(parse_combat_log_file(p, dir / "missing.txt"), "No such file or directory");
  ASSERT_FAILS_WITH(parse_combat_log_file(p, dir.path()), "Is a directory");
  ASSERT_FAILS_WITH(parse_combat_log_file(p, "/dev/zero"), "not a regular file");
}

TEST(Parser, CrlfTextParsesAsLf) {
  std::string lf = fixture(), crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  CombatLogParser a = make_parser(), b = make_parser();
  parse_combat_log_text(a, lf);
  parse_combat_log_text(b, crlf);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.bad_lines, 0u);
  EXPECT_EQ(b.bad_lines, 0u);
  EXPECT_EQ(a.last_utc_ms, b.last_utc_ms);
}

TEST(RealLogs, ParseWithoutFaultAndCountEveryLine) {
  const std::filesystem::path dir = KV_TEST_DATA_DIR "/combatlogs";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no real combat logs here";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const auto text = read_file(file);
    ASSERT_TRUE(text) << file;
    const auto newlines = static_cast<uint64_t>(std::count(text->begin(), text->end(), '\n'));
    const uint64_t expected_lines = newlines + (!text->empty() && text->back() != '\n' ? 1 : 0);

    CombatLogParser p = make_parser();
    parse_combat_log_text(p, *text);
    EXPECT_EQ(p.lines, expected_lines) << file;
    EXPECT_EQ(p.bad_lines, 0u) << file;
    EXPECT_EQ(p.offset, text->size()) << file;
    EXPECT_GT(p.last_local_ms, days_from_civil(2020, 1, 1) * 86'400'000) << file;

    // Fed as the tailer feeds: in chunks, with the tail carried over.
    for (std::size_t chunk : {4096u, 65521u})
      EXPECT_EQ(parse_in_chunks(*text, chunk), outcome_of(p, 0)) << file << " in chunks of " << chunk;
  }
}

}  // namespace
}  // namespace kv
