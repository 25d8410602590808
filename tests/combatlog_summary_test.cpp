// Pull and trash summaries: rounding to tenths, merged activity, the per-player figures and orders
// of a closed encounter, the trash summary, and the built-in sample log against summaries worked
// out by hand, fed whole and in small chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "core/fs.hpp"
#include "embedded_assets.hpp"
#include "support/summary_json.hpp"

namespace kv {
namespace {

// Results are compared exactly, so each case pins the very double that comes back, not one close
// to it.
TEST(ToTenths, RoundsHalvesAwayFromZeroAndZeroesNonFinite) {
  struct Case {
    double in, out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.15 is stored in binary as slightly less than 0.15 and must still give 0.2, so rounding the
  // exact stored value would fail here. Multiplying 1.7e308 by ten overflows to infinity, so a
  // value that large has to come back unchanged instead of being scaled and divided again.
  const std::vector<Case> cases = {
      {0.05, 0.1},   {-0.05, -0.1}, {0.15, 0.2},  {-0.15, -0.2}, {12.25, 12.3}, {12.24, 12.2},
      {0.04, 0.0},   {1e300, 1e300}, {-1e300, -1e300}, {1.7e308, 1.7e308}, {inf, 0.0}, {-inf, 0.0},
      {std::nan(""), 0.0}, {0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_tenths(c.in), c.out);
    EXPECT_TRUE(std::isfinite(to_tenths(c.in)));
  }
}

using Intervals = std::vector<std::pair<int64_t, int64_t>>;

// An interval is clipped to the window from..to, overlaps are counted once, and the sum is then
// held to the cap. Intervals are half open: 0..1000 and 1000..2000 give 2000, while a start at
// 1001 leaves a gap of one and gives 1999.
TEST(ActiveTime, MergesClipsAndCaps) {
  struct Case {
    Intervals in;
    int64_t from, to, cap, out;
  };
  // In the unsorted case the union runs from 0 to 1500, so the answer is 1500 although the three
  // lengths add up to 2100. The last case spans the whole int64_t range, whose length does not fit
  // in an int64_t; the result has to stop at the maximum instead of wrapping.
  const std::vector<Case> cases = {
      {{{0, 1000}, {1000, 2000}}, 0, 10'000, 10'000, 2000},               // touching
      {{{500, 1500}, {0, 1000}, {200, 300}}, 0, 10'000, 10'000, 1500},   // overlapping, unsorted
      {{{0, 1000}, {1001, 2000}}, 0, 10'000, 10'000, 1999},
      {{{9000, 12'000}}, 0, 10'000, 10'000, 1000},                        // beyond the window's end
      {{{-5000, 500}}, 0, 10'000, 10'000, 500},                           // before its start
      {{{20'000, 30'000}, {-9, -1}}, 0, 10'000, 10'000, 0},
      {{{0, 10'000}}, 0, 10'000, 4000, 4000},                             // never above the duration
      {{}, 0, 10'000, 10'000, 0},
      {{{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},
  };
  // Taken by value, so whatever the call does to its list stays out of the const table.
  for (Case c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(active_ms_within(c.in, c.from, c.to, c.cap), c.out);
  }
}

// Each test fills enc and parser by hand, closes the encounter and checks the summary, with no log
// text involved.
class CloseEncounter : public ::testing::Test {
 protected:
  CloseEncounter() : parser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(0)) {
    enc.encounter_id = 1084;
    enc.name = "Onyxia";
    enc.zone = "Onyxia's Lair";
    enc.instance_id = 249;
    enc.zone_difficulty_id = 9;
    enc.group_size = 40;
    // The same moment on two clocks, 900'000 ms apart. close() adds that difference to its local
    // end to get the UTC end, so changing one of these two values means changing close() as well.
    enc.start_local_ms = 100'000;
    enc.start_utc_ms = 1'000'000;
  }
  // The reference points into enc.players, so what a test sets through it is part of the encounter
  // that close() hands over.
  PullPlayer& add(const std::string& name, int64_t damage = 0) {
    PullPlayer& p = pull_player_entry(enc.players, name);
    p.damage = damage;
    return p;
  }
  // This moves enc away. A test that closes a second time must first assign a new Encounter and
  // set the start again if it matters. The pull is returned as a copy because the summary holding
  // it ends with this call.
  PullSummary::Pull close(int64_t end_local, std::optional<int64_t> fight_ms = std::nullopt, uint8_t outcome = 1) {
    PullSummary s = parser.close_encounter(std::move(enc), end_local, end_local + 900'000, outcome, fight_ms);
    EXPECT_TRUE(s.is_pull());
    return *s.pull();
  }
  const PlayerSummary& find(const PullSummary::Pull& pull, const std::string& name) {
    for (const auto& p : pull.players)
      if (p.name == name) return p;
    ADD_FAILURE() << name;
    // Static, so the reference stays valid after the return: a missing name is reported as a
    // failure and the caller's checks run on against an empty summary.
    static const PlayerSummary none;
    return none;
  }

  CombatLogParser parser;
  Encounter enc;
};

// The rates use the 40 s fight time: 12'000 / 40 is 300 damage per second, 30 casts in 40 s are 45
// per minute, and 30 s of activity are 75 percent.
TEST_F(CloseEncounter, RatesActivityAndSeenTimes) {
  PullPlayer& p = add("Tank", 12'000);
  p.casts = 30;
  p.healing = 490;  // 12.25 per second
  p.push_active_interval(100'000, 130'000);
  p.touch(100'250);
  p.touch(139'960);
  const auto pull = close(150'000, 40'000);
  const PlayerSummary& s = pull.players.at(0);
  EXPECT_EQ(s.dps, 300.0);
  EXPECT_EQ(s.hps, 12.3);
  EXPECT_EQ(s.apm, 45.0);
  EXPECT_EQ(s.active_s, 30.0);
  EXPECT_EQ(s.active_pct, 75.0);
  // Seen times count from the encounter's start: 250 ms is 0.25 s and rounds to 0.3, 39'960 ms is
  // 39.96 s and rounds to 40.0.
  EXPECT_EQ(s.seen_s, (std::pair<double, double>{0.3, 40.0}));
  EXPECT_EQ(pull.duration_s, 40.0);  // the reported fight time, not the 50 s between the lines
  EXPECT_EQ(pull.started_ms, 1'000'000);
  EXPECT_EQ(pull.ended_ms, 150'000 + 900'000);
}

// A length of zero would make the rates divide by zero, so it is raised to 1 ms. Five damage in
// 0.001 s gives 5000 per second, while the duration itself rounds to 0.0.
TEST_F(CloseEncounter, EndOnTheStartMillisecondLastsOneMillisecond) {
  PullPlayer& p = add("Tank", 5);
  p.push_active_interval(100'000, 101'500);
  p.touch(99'000);  // before the start: seen at 0
  enc.start_utc_ms = 2'000'000;
  // Called directly because close() derives the UTC end from the local one, and this test needs a
  // UTC end that lies before the UTC start.
  PullSummary s = parser.close_encounter(std::move(enc), 100'000, 1'999'000, 0, std::nullopt);
  const auto& pull = *s.pull();
  EXPECT_EQ(pull.duration_s, 0.0);
  EXPECT_EQ(pull.ended_ms, 2'000'000);  // never before the start
  EXPECT_EQ(pull.players[0].dps, 5000.0);
  EXPECT_EQ(pull.players[0].active_s, 0.0);
  EXPECT_EQ(pull.players[0].active_pct, 100.0);  // the one millisecond was active
  EXPECT_EQ(pull.players[0].seen_s, (std::pair<double, double>{0.0, 0.0}));
  EXPECT_EQ(pull.outcome, 0);
}

// The window for activity and the cap on it are separate: the window reaches to the later of the
// two ends, the cap is the duration.
TEST_F(CloseEncounter, ActivityCountsUpToTheLaterOfEndAndFightTime) {
  add("A").push_active_interval(100'000, 200'000);
  add("B").push_active_interval(100'000, 200'000);
  enc.players.at("B").push_active_interval(105'000, 106'000);
  // The end line comes 20 s in but the fight time says 30 s: activity counts to 30 s.
  auto pull = close(120'000, 30'000);
  EXPECT_EQ(find(pull, "A").active_s, 30.0);
  EXPECT_EQ(find(pull, "A").active_pct, 100.0);
  // The end line comes 20 s in and the fight time says 10 s: 20 s of activity, capped at 10.
  enc = Encounter{};
  // The first close moved enc away, so the start has to be set again or the interval below would
  // not line up with it.
  enc.start_local_ms = 100'000;
  add("A").push_active_interval(100'000, 200'000);
  pull = close(120'000, 10'000);
  EXPECT_EQ(find(pull, "A").active_s, 10.0);
}

// Combatant records are keyed by GUID, and the name comes from parser.guid_name. A named record
// without any events still gets a line, with zero figures.
TEST_F(CloseEncounter, PlayersOnlyInCombatantRecordsAndNamesThatAreNot) {
  parser.guid_name.insert("Player-1-0000000A", "Quiet");
  parser.guid_name.insert("Player-1-0000000B", "Busy");
  CombatantInfo quiet;
  quiet.spec_id = 256;
  quiet.talents = "[(1,2,3)]";
  quiet.gear = {GearItem{1, 100, 60, std::nullopt, {}}, GearItem{2, 101, 70, 5, {}}, GearItem{4, 102, 1, {}, {}},
                GearItem{16, 103, 80, std::nullopt, {}}, GearItem{17, 104, std::nullopt, std::nullopt, {}},
                GearItem{19, 105, 5, std::nullopt, {}}};
  quiet.buffs = {21562, 1459};
  enc.combatants.emplace("Player-1-0000000A", quiet);
  enc.combatants.emplace("Player-1-0000000B", CombatantInfo{});
  enc.combatants.emplace("Player-1-0000000C", CombatantInfo{});  // no name known: no line
  enc.auras_at_pull.emplace("Quiet", std::vector<uint32_t>{1459, 25315});
  add("Busy", 10).touch(101'000);
  // "nil" and the empty name stand for no player. They get no line and their damage is left out of
  // the group's: 10 below, not 207.
  add("nil", 99);
  add("", 98);
  const auto pull = close(110'000);
  ASSERT_EQ(pull.players.size(), 2u);
  const PlayerSummary& q = find(pull, "Quiet");
  EXPECT_EQ(q.damage, 0);
  EXPECT_EQ(q.casts, 0);
  EXPECT_EQ(q.seen_s, (std::pair<double, double>{0.0, 0.0}));
  EXPECT_EQ(q.spec_id, 256u);
  EXPECT_EQ(q.talents, "[(1,2,3)]");
  EXPECT_EQ(q.gear, quiet.gear);
  EXPECT_EQ(q.item_level, 70.0);  // (60 + 70 + 80) / 3: not the shirt, the tabard or an item without level
  // Slot 17 has no item level and so is left out of the mean, yet it still counts as unenchanted;
  // the two checks do not depend on each other.
  EXPECT_EQ(q.unenchanted_slots, (std::vector<uint8_t>{1, 16, 17}));
  // The union of the record's buffs and the auras noted at the pull, sorted, with 1459 listed once
  // though both have it.
  EXPECT_EQ(q.auras_at_pull, (std::vector<uint32_t>{1459, 21562, 25315}));
  // The player whose own events never showed a GUID finds it through the names of the log.
  EXPECT_EQ(find(pull, "Busy").spec_id, std::nullopt);
  EXPECT_EQ(find(pull, "Busy").seen_s, (std::pair<double, double>{1.0, 1.0}));
  EXPECT_EQ(pull.group_damage, 10);
}

// Two GUIDs share the name "Same". The lookup goes through the names in the order they were
// inserted and takes the first match, so the record with spec 1 wins.
TEST_F(CloseEncounter, GuidFromTheFirstNameEntryWhenTheEventsShowedNone) {
  parser.guid_name.insert("Player-1-00000001", "Other");
  parser.guid_name.insert("Player-1-00000002", "Same");
  parser.guid_name.insert("Player-1-00000003", "Same");
  CombatantInfo first, second;
  first.spec_id = 1;
  second.spec_id = 2;
  enc.combatants.emplace("Player-1-00000002", first);
  enc.combatants.emplace("Player-1-00000003", second);
  add("Same", 1);
  EXPECT_EQ(close(110'000).players.at(0).spec_id, 1u);
}

// The items with a level sit in slots that do not count, and the others have no level. With
// nothing to average, the level is absent, not 0.
TEST_F(CloseEncounter, ItemLevelAbsentWithoutCountingItems) {
  parser.guid_name.insert("Player-1-0000000A", "Shirt");
  CombatantInfo info;
  info.gear = {GearItem{4, 1, 10, std::nullopt, {}}, GearItem{19, 2, 20, std::nullopt, {}},
               GearItem{5, 3, std::nullopt, 7, {}}, GearItem{2, 4, std::nullopt, std::nullopt, {}}};
  enc.combatants.emplace("Player-1-0000000A", info);
  const auto pull = close(110'000);
  EXPECT_EQ(pull.players.at(0).item_level, std::nullopt);
  EXPECT_TRUE(pull.players.at(0).unenchanted_slots.empty());  // slot 5 is enchanted, slot 2 needs none
}

TEST_F(CloseEncounter, OrdersAndLimits) {
  add("b", 50);
  add("a", 50);
  add("c", 70);
  PullPlayer& t = add("d", 0);
  // Key 9 has the largest amount and the other eight tie, so order by amount and then by key keeps
  // 9 and 1 to 7.
  for (uint32_t k = 1; k <= 9; ++k) t.taken_by_ability[k] = AbilityTaken{"L" + std::to_string(k), k == 9 ? 100 : 10, 1};
  t.pets = {"nil", "Zed", "", "Ábel", "Bob"};
  // The amounts cycle through 100, 99 and 98. Ties go by the bytes of the name, which puts T10
  // before T4, and T8 comes last and falls to the limit of ten.
  for (int i = 0; i < 11; ++i) enc.targets.emplace("T" + std::to_string(i), DamageTarget{std::nullopt, 100 - (i % 3)});
  const auto pull = close(110'000);
  std::vector<std::string> names;
  for (const auto& p : pull.players) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));
  const auto& taken = find(pull, "d").taken_by_ability;
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken[0].key, 9u);
  EXPECT_EQ(taken[1].key, 1u);
  EXPECT_EQ(taken[7].key, 7u);  // the largest key of the ties is dropped
  // In UTF-8 "Á" starts with a byte above every ASCII letter, so it sorts after "Zed". "nil" and
  // the empty name are dropped.
  EXPECT_EQ(find(pull, "d").pets, (std::vector<std::string>{"Bob", "Zed", "Ábel"}));  // byte order
  ASSERT_EQ(pull.targets.size(), 10u);
  std::vector<std::string> targets;
  for (const auto& t2 : pull.targets) targets.push_back(t2.name);
  EXPECT_EQ(targets, (std::vector<std::string>{"T0", "T3", "T6", "T9", "T1", "T10", "T4", "T7", "T2", "T5"}));
}

TEST_F(CloseEncounter, EncounterFieldsAndDifficulty) {
  auto pull = close(110'000, std::nullopt, 2);
  EXPECT_EQ(pull.encounter, "Onyxia");
  EXPECT_EQ(pull.encounter_id, 1084u);
  EXPECT_EQ(pull.zone, "Onyxia's Lair");
  EXPECT_EQ(pull.instance_id, 249u);
  EXPECT_EQ(pull.group_size, 40u);
  EXPECT_EQ(pull.difficulty_id, 9u);  // the zone's when the start line gives none
  EXPECT_EQ(pull.outcome, 2);
  EXPECT_EQ(pull.duration_s, 10.0);
  EXPECT_TRUE(pull.pull_key.empty());
  enc = Encounter{};
  enc.difficulty_id = 16;
  enc.zone_difficulty_id = 9;
  EXPECT_EQ(close(110'000).difficulty_id, 16u);
}

// Adding the two maxima would overflow a signed integer, which is undefined behaviour in C++, so
// the sum has to be held at the maximum.
TEST_F(CloseEncounter, SumsOfTheGroupSaturate) {
  add("a", std::numeric_limits<int64_t>::max());
  add("b", std::numeric_limits<int64_t>::max());
  const auto pull = close(110'000);
  EXPECT_EQ(pull.group_damage, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(std::isfinite(pull.players[0].dps));
}

TEST(CloseTrash, OnlySegmentsThatDidDamage) {
  CombatLogParser parser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(0));
  parser.close_trash();
  EXPECT_TRUE(parser.finished.empty());

  // Healing and casts but no damage: nothing, and the segment is reset.
  parser.trash.started = true;
  // The healer must be gone after the reset, or it would turn up in the segment closed further
  // down.
  parser.trash.players.emplace("Healer", TrashPlayerSummary{"Healer", 0, 500, 3, 0});
  parser.close_trash();
  EXPECT_TRUE(parser.finished.empty());
  EXPECT_FALSE(parser.trash.started);
  EXPECT_TRUE(parser.trash.players.empty());

  parser.zone = Zone{249, std::nullopt, 9};
  parser.trash.started = true;
  parser.trash.start_utc_ms = 5000;
  parser.trash.last_utc_ms = 9000;
  parser.trash.total_damage = 30;
  parser.trash.players.emplace("b", TrashPlayerSummary{"b", 10, 0, 0, 0});
  parser.trash.players.emplace("a", TrashPlayerSummary{"a", 10, 0, 0, 1});
  parser.trash.players.emplace("c", TrashPlayerSummary{"c", 20, 0, 0, 0});
  parser.trash.players.emplace("nil", TrashPlayerSummary{"nil", 0, 0, 1, 0});
  parser.close_trash();
  ASSERT_EQ(parser.finished.size(), 1u);
  const auto* t = parser.finished[0].trash();
  ASSERT_TRUE(t);
  std::vector<std::string> names;
  for (const auto& p : t->players) names.push_back(p.name);
  // By damage, then by name. Unlike a pull, a trash summary keeps an entry named "nil" that is in
  // its map.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "nil"}));
  EXPECT_EQ(t->zone, std::nullopt);
  EXPECT_EQ(t->instance_id, 249u);
  EXPECT_EQ(t->difficulty_id, 9u);
  EXPECT_EQ(t->started_ms, 5000);
  EXPECT_EQ(t->ended_ms, 9000);
  EXPECT_FALSE(parser.trash.started);
}

// The built-in sample log: 124 lines with CRLF ends, three pulls of one boss (a kill, a wipe and
// one without end), trash before the first and a melee swing between the first two.

std::string_view sample() {
  const auto text = assets::find("sample_combat_log.txt");
  // EXPECT because gtest's ASSERT macros need a function that returns void; the empty view lets
  // the caller go on and fail.
  EXPECT_TRUE(text) << "sample log not compiled in";
  return text ? *text : std::string_view();
}

// A fixed offset keeps the times independent of the machine's time zone. It has to agree with the
// one behind the fixture.
CombatLogParser sample_parser() {
  return CombatLogParser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(480));
}

Json expected_sample() {
  const auto text = read_file(KV_TEST_FIXTURES_DIR "/combatlog/sample_summaries.json");
  EXPECT_TRUE(text) << "fixture missing";
  return text ? Json::parse(*text) : Json();
}

// Guards the sample itself: an edit or a conversion of its line ends fails here, before the
// summaries are blamed.
TEST(SampleLog, HasTheDescribedShape) {
  const std::string_view text = sample();
  EXPECT_EQ(text.size(), 31'432u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ++lines;
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "line " << lines;
    }
  EXPECT_EQ(lines, 124u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(SampleLog, GivesTheSummariesWorkedOutByHand) {
  CombatLogParser parser = sample_parser();
  const auto summaries = parse_combat_log_text(parser, sample());
  std::size_t pulls = 0;
  for (const auto& s : summaries) pulls += s.is_pull();
  EXPECT_EQ(pulls, 3u);
  EXPECT_EQ(testing::summaries_json(summaries), expected_sample())
      << dump_pretty(testing::summaries_json(summaries));
  // The count takes in the bad line and the skipped event too, so it equals the number of lines in
  // the text.
  EXPECT_EQ(parser.lines, 124u);
  EXPECT_EQ(parser.bad_lines, 1u);       // the line without a time stamp
  EXPECT_EQ(parser.skipped_events, 1u);  // the unknown event
  EXPECT_EQ(parser.meta.project_id, 2u);
}

// The tailer's way: chunk by chunk, the unconsumed tail passed again in front of the next bytes.
std::vector<PullSummary> parse_in_chunks(CombatLogParser& parser, std::string_view text, std::size_t chunk) {
  std::string pending;
  uint64_t pending_start = 0;
  std::vector<PullSummary> out;
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
    pending.append(text.substr(pos, chunk));
    // feed() returns how many bytes it used. pending_start is the position in the whole text of
    // the first byte of pending, so both must move by the same amount or later positions would be
    // off.
    const uint64_t used = parser.feed(pending, pending_start);
    pending.erase(0, used);
    pending_start += used;
    for (auto& s : parser.finished) out.push_back(std::move(s));
    // The summaries were moved from, so they must go before the next round or they would be
    // collected again as empty shells.
    parser.finished.clear();
  }
  if (!pending.empty()) parser.parse_line(pending, text.size());
  // Finishing can add summaries, such as for the pull without an end line, so the list is drained
  // once more afterwards.
  parser.finish(text.size());
  for (auto& s : parser.finished) out.push_back(std::move(s));
  parser.finished.clear();
  return out;
}

TEST(SampleLog, SameSummariesInSmallChunks) {
  CombatLogParser whole = sample_parser();
  const auto expected = parse_combat_log_text(whole, sample());
  // One byte at a time splits every line and every CRLF pair. Seven bytes cut lines at shifting
  // places. 4096 bytes hold about 16 lines of this log, which averages 253 bytes a line.
  for (std::size_t chunk : {1u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    // A parser keeps its counters and names between calls, so each chunk size needs a fresh one.
    CombatLogParser parser = sample_parser();
    EXPECT_EQ(parse_in_chunks(parser, sample(), chunk), expected);
    EXPECT_EQ(parser.lines, whole.lines);
    EXPECT_EQ(parser.bad_lines, whole.bad_lines);
    EXPECT_EQ(parser.skipped_events, whole.skipped_events);
    EXPECT_EQ(parser.offset, whole.offset);
  }
}

TEST(SampleLog, SameSummariesWithLineFeedEnds) {
  std::string lf;
  for (char c : sample())
    if (c != '\r') lf += c;
  // One parser for each text, so nothing learned from the first can carry into the second.
  CombatLogParser a = sample_parser(), b = sample_parser();
  EXPECT_EQ(parse_combat_log_text(a, lf), parse_combat_log_text(b, sample()));
}

}  // namespace
}  // namespace kv
