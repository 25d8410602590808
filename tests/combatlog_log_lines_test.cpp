// Header, zone, encounter and combatant lines: the log's header values, the zone, opening and
// closing boss encounters, and what a combatant-info line says about a player at the pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "combatlog/combatant_info.hpp"
#include "combatlog/parser.hpp"
#include "core/text.hpp"

namespace kv {
namespace {

// The fixed offset of 0 makes local time and UTC the same, so one expected value from ms_at serves
// for both clocks.
CombatLogParser make_parser() {
  return CombatLogParser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(0));
}

// Feeds lines "<seconds after 21:00:00>  <event text>" to one parser.
class LogLines : public ::testing::Test {
 protected:
  // Feeds one line at 21:00:00 plus the given seconds. The running end grows by the line's length
  // plus one for its newline, so the parser sees the end offsets it would see in a file. The
  // seconds must stay below 3600, because the hour is fixed and the minutes would pass 59.
  void at(int seconds, std::string_view event) {
    const std::string l = "10/30/2026 21:" + two(seconds / 60) + ":" + two(seconds % 60) + ".000  " + std::string(event);
    end += l.size() + 1;
    p.parse_line(l, end);
  }
  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  // Day 20756 after 1970-01-01 is 2026-10-30, the date at() writes, so at(30, ...) and ms_at(30)
  // name the same instant. The LL suffix carries the whole product in 64 bits; an int would
  // overflow.
  static int64_t ms_at(int seconds) { return (20756LL * 86400 + 21 * 3600 + seconds) * 1000; }
  // A wrong index is reported by EXPECT_LT, which does not stop the test; the at() calls then
  // throw, so a missing summary ends the test without an out-of-range read. The reference points
  // into p.finished and must not be kept while further lines are fed.
  const PullSummary::Pull& pull(std::size_t i) {
    EXPECT_LT(i, p.finished.size());
    EXPECT_TRUE(p.finished.at(i).is_pull());
    return *p.finished.at(i).pull();
  }

  CombatLogParser p = make_parser();
  // End offset of the last line fed, and so the value p.offset reaches whenever nothing holds it
  // back.
  uint64_t end = 0;
};

TEST_F(LogLines, HeaderReadsItsPairs) {
  at(0, "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.1,PROJECT_ID,18");
  EXPECT_EQ(p.meta, (LogMeta{22, true, "1.60.1", 18}));
}

TEST_F(LogLines, HeaderOddKeysAndValues) {
  struct Case {
    std::string line;
    LogMeta meta;
  };
  // The advanced logging value is compared as exact text: "1 " with its trailing blank gives
  // false, not an empty value. An unreadable version gives no value. An unknown key such as
  // SOMETHING still uses up the value after it, which keeps the following PROJECT_ID in the place
  // of a key.
  const Case cases[] = {
      // A trailing key without value is ignored.
      {"COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,0,PROJECT_ID", {20, false, std::nullopt, std::nullopt}},
      // An empty build text is still a build; only "1" turns advanced logging on.
      {"COMBAT_LOG_VERSION,x,ADVANCED_LOG_ENABLED,1 ,BUILD_VERSION,", {std::nullopt, false, "", std::nullopt}},
      {"COMBAT_LOG_VERSION,21,SOMETHING,1,PROJECT_ID,2", {21, std::nullopt, std::nullopt, 2}},
      {"COMBAT_LOG_VERSION", {}},
      {"COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED", {22, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs its own parser, because a header keeps the values it does not name and an
    // earlier case would show through.
    CombatLogParser fresh = make_parser();
    fresh.parse_line("10/30/2026 21:00:00.000  " + c.line, 1);
    EXPECT_EQ(fresh.meta, c.meta);
  }
}

TEST_F(LogLines, SecondHeaderReplacesOnlyWhatItNames) {
  at(0, "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.2.5,PROJECT_ID,1");
  at(1, "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
  at(2, "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657");
  // This cast line puts Player-1-1 into the name map, which the last check needs to show that a
  // second header does not clear it.
  at(3, "SPELL_CAST_START,Player-1-1,\"Bob\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1");
  // The game writes a header again after a reload of the interface.
  at(4, "COMBAT_LOG_VERSION,23");
  EXPECT_EQ(p.meta, (LogMeta{23, true, "11.2.5", 1}));
  // A key that is named with an unreadable value clears what was known: the project id goes from 1
  // to none, while the build text, not named here, stays.
  at(5, "COMBAT_LOG_VERSION,23,PROJECT_ID,x");
  EXPECT_EQ(p.meta, (LogMeta{23, true, "11.2.5", std::nullopt}));
  // Nothing else is reset: the encounter stays open, the zone and the names stay known.
  EXPECT_TRUE(p.encounter);
  EXPECT_TRUE(p.finished.empty());
  EXPECT_EQ(p.zone, (Zone{2657, "Nerub-ar Palace", 16}));
  EXPECT_TRUE(p.guid_name.contains("Player-1-1"));
}

TEST_F(LogLines, ZoneChange) {
  at(0, "ZONE_CHANGE,249,\"Onyxia's Lair\",9");
  EXPECT_EQ(p.zone, (Zone{249, "Onyxia's Lair", 9}));
  // A nil name and an unreadable difficulty become empty; they do not keep the values of the zone
  // before. The bare event that follows empties the id as well.
  at(1, "ZONE_CHANGE,2552,nil,x");
  EXPECT_EQ(p.zone, (Zone{2552, std::nullopt, std::nullopt}));
  at(2, "ZONE_CHANGE");
  EXPECT_EQ(p.zone, (Zone{}));
}

TEST_F(LogLines, ZoneChangeEndsTheTrashSegmentButNotTheEncounter) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  // Set only after the encounter start, because a start line can clear this flag itself. Set
  // earlier, the check below could pass without ZONE_CHANGE doing anything.
  p.trash.started = true;
  at(1, "ZONE_CHANGE,249,\"Onyxia's Lair\",9");
  EXPECT_FALSE(p.trash.started);
  ASSERT_TRUE(p.encounter);
  EXPECT_EQ(p.encounter->name, "Onyxia");
  EXPECT_TRUE(p.finished.empty());
}

TEST_F(LogLines, EncounterStartTakesTheZoneWhenOneIsKnown) {
  struct Case {
    std::string label;
    std::optional<std::string> zone_line;
    std::optional<std::string> zone;
    std::optional<uint32_t> instance_id;
    std::optional<uint32_t> zone_difficulty_id;
  };
  // The instance id comes from the zone when the zone has a readable one, else from the last field
  // of the start line, here 2657. The zone difficulty works differently: the start line's 16
  // stands in only when no zone is known at all. In the third case a zone is known but has no
  // difficulty, so the result is empty and not 16.
  const Case cases[] = {
      {"no zone", std::nullopt, std::nullopt, 2657, 16},
      {"zone", "ZONE_CHANGE,249,\"Onyxia's Lair\",9", "Onyxia's Lair", 249, 9},
      {"zone without values", "ZONE_CHANGE,x,nil,", std::nullopt, 2657, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CombatLogParser fresh = make_parser();
    if (c.zone_line) fresh.parse_line("10/30/2026 21:00:00.000  " + *c.zone_line, 1);
    // The comma inside the quoted name must not shift the fields after it, and the .250 checks
    // that milliseconds reach the start time.
    fresh.parse_line("10/30/2026 21:00:01.250  ENCOUNTER_START,2902,\"Ulgrax, the Devourer\",16,20,2657", 2);
    ASSERT_TRUE(fresh.encounter);
    const Encounter& e = *fresh.encounter;
    EXPECT_EQ(e.encounter_id, 2902u);
    EXPECT_EQ(e.name, "Ulgrax, the Devourer");
    EXPECT_EQ(e.difficulty_id, 16u);
    EXPECT_EQ(e.group_size, 20u);
    EXPECT_EQ(e.zone, c.zone);
    EXPECT_EQ(e.instance_id, c.instance_id);
    EXPECT_EQ(e.zone_difficulty_id, c.zone_difficulty_id);
    EXPECT_EQ(e.start_local_ms, ms_at(1) + 250);
    EXPECT_EQ(e.start_utc_ms, ms_at(1) + 250);
    EXPECT_TRUE(e.players.empty() && e.combatants.empty() && e.targets.empty());
  }
}

TEST_F(LogLines, EncounterStartUnreadableValues) {
  at(0, "ENCOUNTER_START,boss,,x,-1");
  ASSERT_TRUE(p.encounter);
  // An unreadable encounter id becomes 0, whereas the difficulty, group size and instance id
  // become empty. The instance id is empty here because the line ends before that field and no
  // zone is known.
  EXPECT_EQ(p.encounter->encounter_id, 0u);
  EXPECT_EQ(p.encounter->name, "");
  EXPECT_EQ(p.encounter->difficulty_id, std::nullopt);
  EXPECT_EQ(p.encounter->group_size, std::nullopt);
  EXPECT_EQ(p.encounter->instance_id, std::nullopt);
}

TEST_F(LogLines, EncounterStartCopiesTheBuffsOnEachPlayer) {
  p.auras["Bob"] = {1459, 21562};
  // A player without buffs still gets an entry in the copy; the at("Ann") below would throw if
  // such players were left out.
  p.auras["Ann"] = {};
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  p.auras["Bob"].insert(6673);  // later changes do not reach the copy
  ASSERT_TRUE(p.encounter);
  // Sorted in a copy because the order of the ids in auras_at_pull is not part of what is checked.
  auto bob = p.encounter->auras_at_pull.at("Bob");
  std::sort(bob.begin(), bob.end());
  EXPECT_EQ(bob, (std::vector<uint32_t>{1459, 21562}));
  EXPECT_TRUE(p.encounter->auras_at_pull.at("Ann").empty());
}

TEST_F(LogLines, StartWhileAnotherIsOpenClosesItWithoutAnEnd) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  p.trash.started = true;
  // The new start is the only sign that the first fight is over, so its time becomes the end of
  // the first: 30 s, with outcome 2 for a pull closed without its own end line. The new encounter
  // must be open afterwards, not swallowed by the closing of the old one.
  at(30, "ENCOUNTER_START,1085,\"Onyxia\",9,40,249");
  EXPECT_FALSE(p.trash.started);
  ASSERT_EQ(p.finished.size(), 1u);
  EXPECT_EQ(pull(0).encounter_id, 1084u);
  EXPECT_EQ(pull(0).outcome, 2);
  EXPECT_EQ(pull(0).ended_ms, ms_at(30));
  EXPECT_EQ(pull(0).duration_s, 30.0);
  ASSERT_TRUE(p.encounter);
  EXPECT_EQ(p.encounter->encounter_id, 1085u);
}

TEST_F(LogLines, EncounterEndOutcomesAndFightTimes) {
  struct Case {
    std::string end_line;
    uint8_t outcome;
    double duration_s;  // the reported fight time when it is believed, else the 10 s between the lines
  };
  // Outcome 1 needs the field to be exactly "1"; "1 ", "0" or a missing field gives 0. An empty or
  // unreadable id is accepted as the end of the open encounter, but a readable id that differs
  // gives outcome 2, and its reported time is ignored too. The reported milliseconds count only
  // above 0 and below 14400000, four hours. A fraction is cut, so 40000.9 gives 40 s, and the
  // seconds are rounded: 14399999 ms gives 14400.0, not 14399.999.
  const Case cases[] = {
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1,40000", 1, 40.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,0,40000", 0, 40.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1 ,40000", 0, 40.0},
      {"ENCOUNTER_END,,\"Onyxia\",9,40,1,40000", 1, 40.0},
      {"ENCOUNTER_END,x,\"Onyxia\",9,40,1,40000.9", 1, 40.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1,0", 1, 10.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1,14400000", 1, 10.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1,14399999", 1, 14400.0},
      {"ENCOUNTER_END,1084,\"Onyxia\",9,40,1", 1, 10.0},
      {"ENCOUNTER_END,1084", 0, 10.0},
      // Another encounter's end closes the open one as having no end.
      {"ENCOUNTER_END,1085,\"Onyxia\",9,40,1,40000", 2, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_line);
    CombatLogParser fresh = make_parser();
    fresh.parse_line("10/30/2026 21:00:00.000  ENCOUNTER_START,1084,\"Onyxia\",9,40,249", 100);
    // The start line ends at 100, yet the offset stays at 0 while the encounter is open. A restart
    // from it reads the start line again; an offset past that line would lose the running pull.
    // Once the end line closes the encounter, the offset moves on to 200.
    EXPECT_EQ(fresh.offset, 0u);
    fresh.parse_line("10/30/2026 21:00:10.000  " + c.end_line, 200);
    EXPECT_FALSE(fresh.encounter);
    EXPECT_EQ(fresh.offset, 200u);
    ASSERT_EQ(fresh.finished.size(), 1u);
    const auto* pull = fresh.finished[0].pull();
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->outcome, c.outcome);
    EXPECT_EQ(pull->duration_s, c.duration_s);
    EXPECT_EQ(pull->ended_ms, ms_at(10));
  }
}

TEST_F(LogLines, EndWithoutStartChangesNothingButTheOffset) {
  at(0, "ENCOUNTER_END,1084,\"Onyxia\",9,40,1,40000");
  EXPECT_TRUE(p.finished.empty());
  EXPECT_FALSE(p.encounter);
  // With no encounter open there is nothing to read again, so the offset moves past the stray end
  // line.
  EXPECT_EQ(p.offset, end);
}

TEST_F(LogLines, EncounterWithoutEndClosesAtTheLastLine) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(25, "SPELL_CAST_START,Player-1-1,\"Bob\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1");
  // finish() closes the open encounter at the time of the last line read, second 25, as no later
  // time is known.
  p.finish(end);
  ASSERT_EQ(p.finished.size(), 1u);
  EXPECT_EQ(pull(0).outcome, 2);
  EXPECT_EQ(pull(0).ended_ms, ms_at(25));
  EXPECT_FALSE(p.encounter);
}

// Combatant info, as the game writes it: the older form with bare talent ids and buffs in pairs,
// and the current one with talent triples and buffs followed by their stack count.
const std::string kOlderInfo =
    "COMBATANT_INFO,Player-11-0B0DD774,1,196,308,1648,1486,0,0,0,0,449,449,449,0,0,393,393,393,0,175,645,645,645,336,63,"
    "(205026,212653,116011,205029,113724,44457,153561),(0,203283,203286,203275),"
    "[(175901,213,(),(6652,7193,6632,1485,6646),()),(178827,187,(),(6808,6652,7193,1501,6646),()),"
    "(175910,213,(),(6626,1485,6646),()),(0,0,(),(),()),(173241,225,(),(6936,6718,6649,6650,1522),()),"
    "(183004,213,(),(7188,6652,7194,1485,6646),()),(178370,213,(),(6632,6652,1485,6646),()),"
    "(178359,213,(),(6652,6626,1485,6646),()),(178806,197,(),(7205,6652,7194,1501,5855,6646),()),"
    "(178833,210,(),(7205,6652,1501,5868,6646),()),(178872,184,(),(6807,6652,7193,1498,6646),()),"
    "(178870,197,(),(7205,6652,7193,1501,5855,6646),()),(175921,213,(),(6626,1485,6646),()),"
    "(181333,213,(),(6619,6652,1485,6646),()),(178755,197,(),(7205,6652,1501,5855,6646),()),"
    "(180004,213,(6228,0,0),(6640,1485,6646),(173129,120)),(0,0,(),(),()),(0,0,(),(),())],"
    "[Player-11-0B0DD774,1459,Player-3694-0A2C1EF5,267344],82,30,1688,3";

// The gear list has 18 places, of which the fourth and the last are empty, so 16 items remain. An
// item keeps the number of its place: index 10 is slot 12 less the one gap before it, plus the
// shift from counting at 1.
const std::string kCurrentInfo =
    "COMBATANT_INFO,Player-11-0E26FE42,1,11260,16110,894717,127697,0,0,0,0,410,410,410,0,1020,5290,5290,5290,0,22072,"
    "25826,25826,25826,35863,257,[(82554,103675,1),(103900,103733,1),(82607,103739,1)],(0,197268,408557,215982),"
    "[(230333,710,(),(12265,12035,10837,10832,1569),()),(215144,723,(),(11318,10837,10832,9626,12039,12033,8794),()),"
    "(230342,710,(),(12265,12035,1569),()),(0,0,(),(),()),(230289,710,(),(12265,12035,1569),()),"
    "(230345,710,(),(12265,12035,10837,10832,1569),()),(230305,710,(),(12265,12035,1569),()),"
    "(230326,710,(),(12265,12035,1569),()),(230316,710,(),(12265,12035,10837,10832,1569),()),"
    "(230331,710,(),(12265,12035,1569),()),(215137,723,(7479,0,0),(11318,10837,10832,9626,12039,12033,8794,11226,8960),()),"
    "(215137,723,(7479,0,0),(11318,10837,10833,9626,12039,12033,8794,11226,8960),()),(230353,710,(),(12265,12035,1569),()),"
    "(230354,710,(),(12265,12035,1569),()),(235499,730,(7409,0,0),(12401,9893,12256),(238046,571)),"
    "(230375,710,(),(12265,12035,1569),()),(230373,710,(),(12265,12035,1569),()),(0,0,(),(),())],"
    "[Player-11-0E26FE42,432430,1,Player-11-0E26FE42,373456,2,Player-11-0E2496FA,465,1],120,40,768,8";

TEST_F(LogLines, CombatantInfoOutsideAnEncounterOrWithoutGuidIsIgnored) {
  // This line comes before any encounter start and must be dropped, not held for the encounter
  // that follows. The third line is inside the encounter but has an empty guid, so there is no
  // player to file it under.
  at(0, kOlderInfo);
  at(1, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(2, "COMBATANT_INFO,,1,63,(1),[],[5]");
  ASSERT_TRUE(p.encounter);
  EXPECT_TRUE(p.encounter->combatants.empty());
}

TEST_F(LogLines, CombatantInfoOfTheOlderForm) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(1, kOlderInfo);
  ASSERT_TRUE(p.encounter);
  const CombatantInfo& info = p.encounter->combatants.at("Player-11-0B0DD774");
  EXPECT_EQ(info.spec_id, 63u);
  EXPECT_EQ(info.talents, "(205026,212653,116011,205029,113724,44457,153561)");
  ASSERT_EQ(info.gear.size(), 15u);  // three empty slots
  EXPECT_EQ(info.gear[0], (GearItem{1, 175901, 213, std::nullopt, {}}));
  EXPECT_EQ(info.gear[3].slot, 5);  // after the empty fourth slot
  // The 6228 is the first number of the item's third-place group (6228,0,0), and the pair 173129,
  // 120 is its last group. The numbers in the group between them are not kept.
  EXPECT_EQ(info.gear.back(), (GearItem{16, 180004, 213, 6228, {173129, 120}}));
  EXPECT_EQ(info.buffs, (std::vector<uint32_t>{1459, 267344}));
}

TEST_F(LogLines, CombatantInfoOfTheCurrentForm) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(1, kCurrentInfo);
  ASSERT_TRUE(p.encounter);
  const CombatantInfo& info = p.encounter->combatants.at("Player-11-0E26FE42");
  EXPECT_EQ(info.spec_id, 257u);
  EXPECT_EQ(info.talents, "[(82554,103675,1),(103900,103733,1),(82607,103739,1)]");
  ASSERT_EQ(info.gear.size(), 16u);
  EXPECT_EQ(info.gear[10], (GearItem{12, 215137, 723, 7479, {}}));
  EXPECT_EQ(info.gear[13], (GearItem{15, 235499, 730, 7409, {238046, 571}}));
  // The stack count after each buff is not a spell.
  EXPECT_EQ(info.buffs, (std::vector<uint32_t>{432430, 373456, 465}));
}

TEST_F(LogLines, CombatantInfoLayouts) {
  struct Case {
    std::string label;
    std::string fields;
    CombatantInfo info;
  };
  const std::string item = "(16868,66,(2483,0,0),(),())";
  // Builds a bracketed list of n equal items, so a case can sit just inside or outside the
  // accepted lengths of 12 to 20.
  auto items = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  auto gear_of = [](int n) {
    std::vector<GearItem> g;
    for (int i = 1; i <= n; ++i) g.push_back({static_cast<uint8_t>(i), 16868, 66, 2483, {}});
    return g;
  };
  // Fields are found by shape, not by a fixed index. The first bracketed field is the talents, and
  // the number just before it is the spec. The gear list is the next bracketed field that is
  // either empty or holds 12 to 20 items with a group in third place; other bracketed fields are
  // passed over. The buffs are looked for only after the gear list, so with 11 or 21 items both
  // gear and buffs stay empty although [9] is there.
  const Case cases[] = {
      {"no bracketed field", "1,2,3", {}},
      {"bracketed field first: no spec", "(1,2),[],[7]", {std::nullopt, "(1,2)", {}, {7}}},
      {"spec 0 is none", "0,(1),[],[7]", {std::nullopt, "(1)", {}, {7}}},
      {"empty gear list, buffs in pairs", "63,(1),(2),[],[Player-4372-0A000002,17628]", {63, "(1)", {}, {17628}}},
      {"buff pairs by several casters", "63,(1),[],[Player-4372-0A000003,17627,Player-4372-0A000003,24382]", {63, "(1)", {}, {17627, 24382}}},
      {"bare buff ids", "63,(1),[],[5,0,x,-3,4294967296,6,5]", {63, "(1)", {}, {5, 6, 5}}},
      {"buff list holding groups is none", "63,(1),[],[(1,2)]", {63, "(1)", {}, {}}},
      {"twelve items", "63,(1)," + items(12) + ",[9]", {63, "(1)", gear_of(12), {9}}},
      {"twenty items", "63,(1)," + items(20) + ",[9]", {63, "(1)", gear_of(20), {9}}},
      {"eleven items are no gear list", "63,(1)," + items(11) + ",[9]", {63, "(1)", {}, {}}},
      {"twenty-one items are no gear list", "63,(1)," + items(21) + ",[9]", {63, "(1)", {}, {}}},
      {"a bracketed field that is not the gear list is passed over", "63,(1),[1,2]," + items(12) + ",x,[9]", {63, "(1)", gear_of(12), {9}}},
      {"gear items need a group in third place",
       "63,(1),[(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3),(1,2,3)]", {63, "(1)", {}, {}}},
      {"no buff list", "63,(1),[]", {63, "(1)", {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CombatLogParser fresh = make_parser();
    fresh.parse_line("10/30/2026 21:00:00.000  ENCOUNTER_START,1084,\"Onyxia\",9,40,249", 1);
    fresh.parse_line("10/30/2026 21:00:00.000  COMBATANT_INFO,Player-1-1," + c.fields, 2);
    ASSERT_TRUE(fresh.encounter);
    // Even a line with no bracketed field must leave an entry, all empty, or at() would throw in
    // the first case.
    EXPECT_EQ(fresh.encounter->combatants.at("Player-1-1"), c.info);
  }
}

TEST_F(LogLines, GearItemsSkippedSlotsAndGems) {
  // Twelve entries are needed for the list to count as gear at all. The fourth has item id 0 and
  // is skipped, which leaves 11 and puts slot 5 at index 3. A level of 0 or a first number of 0 in
  // the third-place group reads as none, and the gems 0,7,x,8 come out as 7 and 8. Gems are read
  // from the fifth place only, so the (99) in sixth place is ignored, and items that stop after
  // three or four places are still accepted.
  std::string gear = "[(1,10,(),(),()),(2,20,(),(),()),(3,0,(),(),()),(0,0,(),(),()),(5,50,(0),(),(0,7,x,8)),"
                     "(6,60,(61,62),(),(9)),(7,70,(),(),(),(99)),(8,80,()),(9,90,(),()),(10,100,(),(),()),"
                     "(11,110,(),(),()),(12,120,(),(),())]";
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(1, "COMBATANT_INFO,Player-1-1,63,(1)," + gear + ",[]");
  const auto& g = p.encounter->combatants.at("Player-1-1").gear;
  ASSERT_EQ(g.size(), 11u);
  EXPECT_EQ(g[2], (GearItem{3, 3, std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(g[3], (GearItem{5, 5, 50, std::nullopt, {7, 8}}));
  EXPECT_EQ(g[4], (GearItem{6, 6, 60, 61, {9}}));
  EXPECT_EQ(g[5], (GearItem{7, 7, 70, std::nullopt, {}}));
  EXPECT_EQ(g[6], (GearItem{8, 8, 80, std::nullopt, {}}));
}

TEST_F(LogLines, TalentsAreCutAt400Characters) {
  std::string talents = "(";
  while (talents.size() < 600) talents += "é,";
  // size() counts bytes and "é" takes two, so the loop stops at 601 bytes, which are 401
  // characters. With these two there are 403, and the cut drops exactly the last three. A limit
  // counted in bytes would leave far fewer than 400 characters, and fail the count below.
  talents += "1)";
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(1, "COMBATANT_INFO,Player-1-1,63," + talents + ",[],[]");
  const auto& info = p.encounter->combatants.at("Player-1-1");
  ASSERT_TRUE(info.talents);
  EXPECT_EQ(count_code_points(*info.talents), 400u);
  EXPECT_EQ(*info.talents, cut_code_points(talents, 400));
}

TEST_F(LogLines, ALaterCombatantInfoReplacesTheEarlier) {
  at(0, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  at(1, "COMBATANT_INFO,Player-1-1,63,(1),[],[5]");
  // The second line differs in spec, talents and buffs, so a merge of the two would show: buff 5
  // must be gone, not joined by 6.
  at(2, "COMBATANT_INFO,Player-1-1,64,(2),[],[6]");
  EXPECT_EQ(p.encounter->combatants.size(), 1u);
  EXPECT_EQ(p.encounter->combatants.at("Player-1-1"), (CombatantInfo{64, "(2)", {}, {6}}));
  // The combatants go with their encounter.
  at(3, "ENCOUNTER_END,1084,\"Onyxia\",9,40,1,3000");
  // The same boss id again, to show that a new pull starts with no combatants even when the
  // encounter is a repeat.
  at(4, "ENCOUNTER_START,1084,\"Onyxia\",9,40,249");
  EXPECT_TRUE(p.encounter->combatants.empty());
}

TEST(SplitGroupItems, TopLevelItems) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_group_items("[]"), V{});
  EXPECT_EQ(split_group_items("()"), V{});
  // A lone opening bracket has no content between its ends and must give no items, like the empty
  // text below it.
  EXPECT_EQ(split_group_items("["), V{});
  EXPECT_EQ(split_group_items(""), V{});
  EXPECT_EQ(split_group_items("[a,(b,c),]"), (V{"a", "(b,c)"}));
  EXPECT_EQ(split_group_items(" [ a , [b,(c,d)] ,, e ] "), (V{"a", "[b,(c,d)]", "e"}));
  EXPECT_EQ(split_group_items("[\"x,y\"]"), (V{"\"x", "y\""}));  // quotes mean nothing here
  // Only the outermost character at each end is taken off, which leaves "a,b)" and keeps the spare
  // bracket as part of the second item.
  EXPECT_EQ(split_group_items("(a,b))"), (V{"a", "b)"}));
  // A comma splits only at depth exactly 0, and the stray bracket takes the depth to -1 for the
  // rest of the text. The event field splitter differs: there "a)b,c" still gives two fields.
  EXPECT_EQ(split_group_items("[a),b]"), (V{"a),b"}));  // below depth 0 nothing splits
  // The ends are taken off as whole characters, whatever they are. Each of these marks is two
  // bytes long, so removing single bytes would leave broken text in both items.
  EXPECT_EQ(split_group_items("«a,b»"), (V{"a", "b"}));
}

TEST(ParseIntList, NonZeroUnsignedNumbers) {
  // Blanks around a number and a leading plus are accepted. Zero, negative, empty and non-numeric
  // items are dropped without ending the list, and so is 4294967296, one more than 32 bits hold.
  // Order and repeats are kept, which is why 1 appears twice.
  EXPECT_EQ(parse_int_list({"1", " 2 ", "+3", "0", "-4", "+", "", "Player-4372-0A000002", "4294967296", "4294967295", "1"}),
            (std::vector<uint32_t>{1, 2, 3, 4294967295u, 1}));
}

}  // namespace
}  // namespace kv
