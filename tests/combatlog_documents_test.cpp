// The "pull-summaries" documents of one log: pull and trash keys with the stats addon's stamps
// and the clock skew, four pulls per document with the trash in the first, the shared gear table,
// the source header, one whole document's exact text, and repeatable output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/digest.hpp"
#include "addon_data/sessions.hpp"
#include "combatlog/pull_documents.hpp"
#include "core/json.hpp"
#include "core/saturating.hpp"
#include "crypto/codec.hpp"

namespace kv {
namespace {

// Builds pull and trash summaries by hand, runs them through queue_pull_summaries and checks the
// payload, subject and digest that come back. The small builders fill in just the fields a key or
// a grouping depends on, and documents() fixes the file name and parser data so that a test states
// only what it varies. Expected keys are computed from kT0, which is a whole minute, so an offset
// in seconds shows at once which minute a key must carry. The later tests compare serialized text
// and digests, so they also pin key order and number format.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const std::string kFile = "WoWCombatLog-010125_200000.txt";

// 2025-01-01T20:00:00Z
constexpr int64_t kT0 = 1'735'761'600;

// The end is 60 s after the start and matches duration_s. Passing std::nullopt as difficulty gives
// a pull whose key carries 0 in that place.
PullSummary pull(uint32_t encounter_id, int64_t started_ms, std::optional<uint32_t> difficulty = 9) {
  PullSummary::Pull p;
  p.encounter_id = encounter_id;
  p.encounter = "Boss " + std::to_string(encounter_id);
  p.difficulty_id = difficulty;
  p.started_ms = started_ms;
  // Saturating, because MinutesFloorTowardMinusInfinity passes kMax as the start: a plain addition
  // would be signed overflow, which is undefined behaviour.
  p.ended_ms = sat_add(started_ms, 60'000);
  p.duration_s = 60;
  return {p};
}

PullSummary trash(std::optional<uint32_t> instance_id, int64_t started_ms) {
  PullSummary::Trash t;
  t.instance_id = instance_id;
  t.started_ms = started_ms;
  t.ended_ms = sat_add(started_ms, 10'000);
  // The values are damage, healing, casts and deaths in that order, so this is 100 damage from one
  // cast.
  t.players.push_back({"Alia", 100, 0, 1, 0});
  return {t};
}

// The summaries are taken by value and moved on, so a caller can hand over a temporary or its own
// vector. With the defaults there is no stamp to match and no skew, and a key's minute comes
// straight from started_ms.
std::vector<PullSummariesItem> documents(std::vector<PullSummary> summaries,
                                         const std::vector<EncounterStamp>& stamps = {}, int64_t skew = 0,
                                         const LogMeta& meta = {}) {
  return queue_pull_summaries(kFile, meta, std::move(summaries), stamps, skew, "test-data");
}

// The result refers into items, so the caller must keep the vector in a named variable while using
// it. The EXPECT lines do not stop the test; on an empty vector, items.at(0) throws and the test
// fails there.
const Json& only_pull(const std::vector<PullSummariesItem>& items) {
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0).payload.at("pulls").size(), 1u);
  return items.at(0).payload.at("pulls").at(0);
}

std::vector<std::string> keys_of(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v.at(key).get<std::string>());
  return out;
}

TEST(PullDocuments, FourPullsPerDocumentAndAllTrashInTheFirst) {
  std::vector<PullSummary> in;
  std::vector<std::string> pull_keys;
  for (int i = 0; i < 9; ++i) {
    // This starts at minute 2, the same minute as pull 1002. The next one starts at minute 10,
    // after the last pull at minute 8, and stands between pulls of the second document, yet it is
    // expected in the first.
    if (i == 2) in.push_back(trash(249, (kT0 + 120) * 1000));
    if (i == 6) in.push_back(trash(std::nullopt, (kT0 + 600) * 1000));
    in.push_back(pull(1000 + i, (kT0 + i * 60) * 1000));
    // Pulls are 60 s apart, so the last part rises by one each time: kT0 / 60 is 28929360, and i =
    // 3 gives p:1003:9:28929363.
    pull_keys.push_back(fmt::format("p:{}:9:{}", 1000 + i, kT0 / 60 + i));
  }
  const auto items = documents(std::move(in));
  // An ASSERT, since the loop below indexes three documents. Nine pulls split as 4, 4 and 1.
  ASSERT_EQ(items.size(), 3u);

  const std::vector<std::vector<std::string>> expected_pulls = {
      {pull_keys.begin(), pull_keys.begin() + 4}, {pull_keys.begin() + 4, pull_keys.begin() + 8}, {pull_keys[8]}};
  for (std::size_t d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(keys_of(items[d].payload.at("pulls"), "pull_key"), expected_pulls[d]);
    // The subject is the file name, '#' and the document's first pull key, which tells the
    // documents of one log apart as long as those keys differ.
    EXPECT_EQ(items[d].subject, kFile + "#" + expected_pulls[d].front());
    EXPECT_EQ(items[d].payload.at("source"), items[0].payload.at("source"));
  }
  // Trash keeps its input order, and a missing instance id is written as 0.
  EXPECT_EQ(keys_of(items[0].payload.at("trash"), "trash_key"),
            (std::vector<std::string>{fmt::format("t:249:{}", kT0 / 60 + 2), fmt::format("t:0:{}", kT0 / 60 + 10)}));
  // Later documents still have the trash field, as an empty array.
  EXPECT_EQ(items[1].payload.at("trash"), Json::array());
  EXPECT_EQ(items[2].payload.at("trash"), Json::array());
}

TEST(PullDocuments, OnlyTrashOrNothing) {
  const auto only_trash = documents({trash(249, (kT0 + 61) * 1000), trash(249, (kT0 + 300) * 1000)});
  ASSERT_EQ(only_trash.size(), 1u);
  EXPECT_EQ(only_trash[0].payload.at("pulls"), Json::array());
  EXPECT_EQ(only_trash[0].payload.at("trash").size(), 2u);
  EXPECT_EQ(only_trash[0].payload.at("gear_sets"), Json::object());
  // With no pull to name the document, the subject falls back to the first trash key. Its start at
  // 61 s floors to minute 1, so the key ends in 28929361.
  EXPECT_EQ(only_trash[0].subject, fmt::format("{}#t:249:{}", kFile, kT0 / 60 + 1));

  // No summaries means no document at all, as opposed to one with empty lists.
  EXPECT_TRUE(documents({}).empty());
}

// A stamp matches on encounter and start time alone, with the 120 s limit included; the nearest
// wins and a tie goes to the first listed. The pull's start is floored to whole seconds before
// comparing: with the 0.999 s kept, the stamp at kT0 - 120 would be 120.999 s away and miss, and
// the two stamps 30 s either side would not tie.
TEST(PullKeys, StampsOfTheSameEncounterWithinTwoMinutes) {
  // The pull starts at kT0 + 0.999 s by the computer's clock; the skew is 7 s.
  struct Case {
    const char* what;
    std::vector<EncounterStamp> stamps;
    // The server time of the matching stamp, or the pull's own start less the skew when none
    // matches, here kT0 - 7.
    int64_t server_started_at;
  };
  // Takes the difficulty last so that it can default to 9, while EncounterStamp itself starts with
  // it.
  auto stamp = [](int64_t encounter, int64_t started_at, int64_t server, std::optional<int64_t> difficulty = 9) {
    return EncounterStamp{difficulty, encounter, started_at, server};
  };
  const std::vector<Case> cases = {
      {"no stamps: the computer's start less the skew", {}, kT0 - 7},
      {"the closer of 100 s and 30 s away", {stamp(1084, kT0 + 100, 111), stamp(1084, kT0 - 30, 222)}, 222},
      {"30 s before and after: the first listed", {stamp(1084, kT0 + 30, 111), stamp(1084, kT0 - 30, 222)}, 111},
      {"30 s after and before: the first listed", {stamp(1084, kT0 - 30, 222), stamp(1084, kT0 + 30, 111)}, 222},
      {"exactly 120 s away", {stamp(1084, kT0 - 120, 333)}, 333},
      {"121 s away matches nothing", {stamp(1084, kT0 + 121, 111), stamp(1084, kT0 - 121, 222)}, kT0 - 7},
      {"another encounter at the same start", {stamp(1085, kT0, 111)}, kT0 - 7},
      {"another difficulty still matches", {stamp(1084, kT0 + 5, 444, 16), stamp(1084, kT0 + 5, 555)}, 444},
      {"no difficulty still matches", {stamp(1084, kT0, 666, std::nullopt)}, 666},
      {"extreme stamps neither match nor overflow",
       {stamp(1084, kMin, 111), stamp(1084, kMax, 222), stamp(1084, kT0 + 60, kMin)},
       kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto items = documents({pull(1084, kT0 * 1000 + 999)}, c.stamps, 7);
    const Json& p = only_pull(items);
    EXPECT_EQ(p.at("server_started_at"), c.server_started_at);
    // The key's minute follows the server start, so kT0 - 7 falls in minute 28929359, one before
    // kT0's. The difficulty stays the pull's own 9 even when the matching stamp says 16.
    EXPECT_EQ(p.at("pull_key"), format_pull_key(1084, 9, c.server_started_at));
  }
}

// Integer division in C++ truncates toward zero, which would put -1 ms in minute 0 together with
// +1 ms. Flooring at each step gives second -1 and minute -1; -60'001 ms becomes second -61 and
// minute -2.
TEST(PullKeys, MinutesFloorTowardMinusInfinity) {
  struct Case {
    int64_t started_ms;
    int64_t skew;
    std::string pull_key, trash_key;
    // Json instead of a string, so that a case can expect null for a start that has no calendar
    // form.
    Json started_at;
  };
  const int64_t minute = kT0 / 60;
  // The skew moves the keys but not started_at: a skew of 1 s at kT0 gives the minute before,
  // while the text stays 20:00:00Z. In the kMin case the expected minute is kMin / 60 - 1, because
  // the division leaves a remainder and truncates upward for a negative number; kMax / 60 already
  // is the floor.
  const std::vector<Case> cases = {
      {kT0 * 1000 + 59'900, 0, fmt::format("p:7:0:{}", minute), fmt::format("t:0:{}", minute),
       "2025-01-01T20:00:59Z"},
      {kT0 * 1000 + 60'000, 0, fmt::format("p:7:0:{}", minute + 1), fmt::format("t:0:{}", minute + 1),
       "2025-01-01T20:01:00Z"},
      {kT0 * 1000, 1, fmt::format("p:7:0:{}", minute - 1), fmt::format("t:0:{}", minute - 1), "2025-01-01T20:00:00Z"},
      {kT0 * 1000, -60, fmt::format("p:7:0:{}", minute + 1), fmt::format("t:0:{}", minute + 1),
       "2025-01-01T20:00:00Z"},
      {0, 0, "p:7:0:0", "t:0:0", "1970-01-01T00:00:00Z"},
      {-1, 0, "p:7:0:-1", "t:0:-1", "1969-12-31T23:59:59Z"},  // -0.001 s is second -1
      {-60'000, 0, "p:7:0:-1", "t:0:-1", "1969-12-31T23:59:00Z"},
      {-60'001, 0, "p:7:0:-2", "t:0:-2", "1969-12-31T23:58:59Z"},
      {59'999, 0, "p:7:0:0", "t:0:0", "1970-01-01T00:00:59Z"},
      // Values no log holds: the arithmetic saturates, the time stamp has no form.
      {kMin, kMax, fmt::format("p:7:0:{}", kMin / 60 - 1), fmt::format("t:0:{}", kMin / 60 - 1), nullptr},
      {kMax, kMin, fmt::format("p:7:0:{}", kMax / 60), fmt::format("t:0:{}", kMax / 60), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started_ms);
    // Pull and trash share one start, so a single case checks that both kinds of key floor and
    // apply the skew alike.
    const auto items = documents({pull(7, c.started_ms, std::nullopt), trash(std::nullopt, c.started_ms)}, {}, c.skew);
    const Json& p = only_pull(items);
    EXPECT_EQ(p.at("pull_key"), c.pull_key);
    EXPECT_EQ(p.at("started_at"), c.started_at);
    EXPECT_EQ(items[0].payload.at("trash").at(0).at("trash_key"), c.trash_key);
  }
}

// An ilvl of std::nullopt leaves that field out of the item's JSON, which changes the text the
// gear reference is hashed from.
GearItem gear_item(uint8_t slot, uint32_t item_id, std::optional<uint32_t> ilvl = 60) {
  GearItem g;
  g.slot = slot;
  g.item_id = item_id;
  g.ilvl = ilvl;
  return g;
}

TEST(PullDocuments, EqualGearSharesOneReference) {
  const std::vector<GearItem> set_a = {gear_item(1, 100), gear_item(2, 101, std::nullopt)};
  const std::vector<GearItem> set_b = {gear_item(1, 200)};
  std::vector<PullSummary> in;
  // Five pulls, so that the fifth opens a second document and shows what its gear table holds.
  for (int i = 0; i < 5; ++i) {
    PullSummary s = pull(10 + i, (kT0 + i * 600) * 1000);
    // Refers into s, so it must not be used after s is moved into the vector below.
    auto& players = s.pull()->players;
    players.resize(3);
    players[0].name = "Alia";
    players[0].gear = set_a;
    players[1].name = "Bryn";
    // In the first pull both players wear set_a, which must yield one shared reference. From the
    // second on Bryn wears set_b, so the first document needs both sets and so does the second.
    players[1].gear = i == 0 ? set_a : set_b;
    players[2].name = "Cato";
    in.push_back(std::move(s));
  }
  const auto items = documents(std::move(in));
  ASSERT_EQ(items.size(), 2u);

  // A reference is the first 12 hex digits of the SHA-256 of the gear list's compact JSON, with
  // keys in alphabetical order. The second item has no ilvl, so the key is absent from the hashed
  // text.
  const std::string ref_a = sha256_hex(R"([{"ilvl":60,"item_id":100,"slot":1},{"item_id":101,"slot":2}])").substr(0, 12);
  const std::string ref_b = sha256_hex(R"([{"ilvl":60,"item_id":200,"slot":1}])").substr(0, 12);
  const Json first_players = items[0].payload.at("pulls").at(0).at("players");
  EXPECT_EQ(first_players.at(0).at("gear_ref"), ref_a);
  EXPECT_EQ(first_players.at(1).at("gear_ref"), ref_a);
  // A player without gear gets no reference, and no entry for an empty set appears in the table
  // below.
  EXPECT_FALSE(first_players.at(2).contains("gear_ref"));
  for (const Json& p : first_players) EXPECT_FALSE(p.contains("gear"));
  // Parsing the expected text makes this comparison independent of whitespace and of which
  // reference sorts first. The doubled braces are fmt's escape for a literal brace.
  EXPECT_EQ(items[0].payload.at("gear_sets"),
            Json::parse(fmt::format(R"({{"{}":[{{"ilvl":60,"item_id":100,"slot":1}},{{"item_id":101,"slot":2}}],
                                      "{}":[{{"ilvl":60,"item_id":200,"slot":1}}]}})",
                                    ref_a, ref_b)));
  // The second document has its own table, under the same references.
  const Json& second = items[1].payload;
  EXPECT_EQ(second.at("pulls").at(0).at("players").at(1).at("gear_ref"), ref_b);
  EXPECT_EQ(second.at("gear_sets").size(), 2u);
  EXPECT_EQ(second.at("gear_sets").at(ref_a), items[0].payload.at("gear_sets").at(ref_a));
}

TEST(PullDocuments, OutcomeHeaderAndNumbersWithoutAValue) {
  std::vector<PullSummary> in;
  // Outcome 0 becomes success false, 1 true, and 2 null.
  for (int outcome : {0, 1, 2}) {
    in.push_back(pull(20 + outcome, (kT0 + outcome * 600) * 1000));
    in.back().pull()->outcome = static_cast<uint8_t>(outcome);
  }
  PlayerSummary odd;
  odd.name = "Dara";
  // JSON has no form for infinity or NaN, so such numbers must come out as null, with the field
  // still present.
  odd.dps = std::numeric_limits<double>::infinity();
  odd.hps = std::nan("");
  odd.item_level = -std::numeric_limits<double>::infinity();
  in[2].pull()->players.push_back(odd);
  in[2].pull()->duration_s = std::nan("");

  const auto items = documents(std::move(in));
  ASSERT_EQ(items.size(), 1u);
  const Json& pulls = items[0].payload.at("pulls");
  EXPECT_EQ(pulls.at(0).at("success"), false);
  EXPECT_EQ(pulls.at(1).at("success"), true);
  EXPECT_TRUE(pulls.at(2).at("success").is_null());
  EXPECT_TRUE(pulls.at(2).at("duration_s").is_null());
  const Json& player = pulls.at(2).at("players").at(0);
  EXPECT_TRUE(player.at("dps").is_null());
  EXPECT_TRUE(player.at("hps").is_null());
  EXPECT_TRUE(player.at("item_level").is_null());
  // A default LogMeta leaves the four log fields unknown; they are written as null, unlike a
  // player's missing optional values, which are left out.
  EXPECT_EQ(dump_compact(items[0].payload.at("source")),
            R"({"advanced":null,"build":null,"file":"WoWCombatLog-010125_200000.txt","log_version":null,)"
            R"("parser":"1.0.0","parser_data":"test-data","project_id":null})");
}

// One pull with every optional value given for one player and none for the other, and one
// trash segment, written out in full.
std::vector<PullSummary> small_log() {
  PullSummary::Pull p;
  p.encounter = "Onyxia";
  p.encounter_id = 1084;
  p.zone = "Onyxia's Lair";
  p.difficulty_id = 9;
  p.group_size = 40;
  p.instance_id = 249;
  // The half second survives in started_ms, while started_at shows whole seconds, 20:00:00Z. It
  // also makes the duration 89.5 s up to the end at 90 s.
  p.started_ms = kT0 * 1000 + 500;
  p.ended_ms = (kT0 + 90) * 1000;
  p.duration_s = 89.5;
  p.group_damage = 12'000;
  p.group_healing = 500;
  p.outcome = 1;

  PlayerSummary a;
  a.name = "Alia";
  a.spec_id = 71;
  a.damage = 12'000;
  a.boss_damage = 11'000;
  a.dps = 134.1;
  a.healing = 500;
  a.overheal = 20;
  a.hps = 5.6;
  a.absorbs = 0;
  a.damage_taken = 3000;
  a.avoidable_taken = 200;
  a.casts = 30;
  a.apm = 20.1;
  a.active_s = 30;
  a.active_pct = 33.5;
  a.interrupts = 1;
  // The values are time, source, spell id, spell name, amount and overkill. The melee hit below
  // has no spell and no overkill, so those keys are missing from its JSON.
  const Hit breath{80.2, "Onyxia", 18435, "Flame Breath", 2500, 300};
  const Hit melee{79.0, "Onyxian Whelp", std::nullopt, std::nullopt, 120, std::nullopt};
  // The breath is both the killing blow and the last entry of the hits, and is written out in both
  // places.
  a.deaths.push_back({80.2, breath, {melee, breath}});
  a.consumables_used = {{"Major Healing Potion", 1}};
  a.auras_at_pull = {25661};
  a.item_level = 62.5;
  GearItem helm = gear_item(1, 16866, 66);
  helm.enchant = 2583;
  GearItem neck = gear_item(2, 18404, 63);
  neck.gems = {1, 2};
  a.gear = {helm, neck};
  a.unenchanted_slots = {5};
  a.talents = "0505";
  a.pets = {"Wolf"};
  // Each entry is written as a plain array, not an object, so the order of its values is part of
  // the format.
  a.taken_by_ability = {{18435, "Flame Breath", 2500, 1}, {1, "Melee", 500, 4}};
  a.seen_s = {0, 80.2};

  PlayerSummary b;
  b.name = "Bryn";
  // A death with no known killing blow and no hits shrinks to its time alone. Bryn's plain numbers
  // are still written as zeros, while unset optional values and empty lists disappear.
  b.deaths.push_back({12.5, std::nullopt, {}});
  p.players = {a, b};
  p.targets = {{"Onyxia", 10184, 11'000}, {"Onyxian Whelp", std::nullopt, 1000}};

  PullSummary::Trash t;
  t.instance_id = 249;
  t.zone = "Onyxia's Lair";
  t.difficulty_id = 9;
  t.started_ms = (kT0 - 100) * 1000;
  t.ended_ms = (kT0 - 50) * 1000;
  t.players = {{"Alia", 900, 40, 3, 1}};
  // Trash first, then the pull: SameInputSameBytes takes element 1 as the pull.
  return {{t}, {p}};
}

TEST(PullDocuments, WholeDocumentText) {
  const LogMeta meta{20, true, "1.15.5", 2};
  // The stamp gives the server's start; the trash key comes from the computer's start less the skew.
  const std::vector<EncounterStamp> stamps = {{9, 1084, kT0 + 1, kT0 - 70}};
  // The pull's key uses the stamped kT0 - 70, which floors to minute 28929358. The trash starts at
  // kT0 - 100, less the skew of 10 is kT0 - 110, and lands in the same minute.
  const auto items = queue_pull_summaries(kFile, meta, small_log(), stamps, 10, "2025.01");
  ASSERT_EQ(items.size(), 1u);

  const std::string expected =
      R"({"gear_sets":{"0465d2f56de5":[{"enchant":2583,"ilvl":66,"item_id":16866,"slot":1},)"
      R"({"gems":[1,2],"ilvl":63,"item_id":18404,"slot":2}]},)"
      R"("pulls":[{"difficulty_id":9,"duration_s":89.5,"encounter":"Onyxia","encounter_id":1084,)"
      R"("ended_at":"2025-01-01T20:01:30Z","ended_ms":1735761690000,"group_damage":12000,"group_healing":500,)"
      R"("group_size":40,"instance_id":249,"players":[)"
      R"({"absorbs":0,"active_pct":33.5,"active_s":30.0,"apm":20.1,"auras_at_pull":[25661],"avoidable_taken":200,)"
      R"("boss_damage":11000,"casts":30,"consumables_used":{"Major Healing Potion":1},"damage":12000,)"
      R"("damage_taken":3000,"deaths":[{"killing_blow":{"amount":2500,"overkill":300,"source":"Onyxia",)"
      R"("spell":"Flame Breath","spell_id":18435,"t":80.2},"last_hits":[{"amount":120,"source":"Onyxian Whelp",)"
      R"("t":79.0},{"amount":2500,"overkill":300,"source":"Onyxia","spell":"Flame Breath","spell_id":18435,)"
      R"("t":80.2}],"t":80.2}],"dispels":0,"dps":134.1,"gear_ref":"0465d2f56de5","healing":500,"hps":5.6,)"
      R"("interrupts":1,"item_level":62.5,"name":"Alia","overheal":20,"pets":["Wolf"],"seen_s":[0.0,80.2],)"
      R"("spec_id":71,"taken_by_ability":[[18435,"Flame Breath",2500,1],[1,"Melee",500,4]],"talents":"0505",)"
      R"("unenchanted_slots":[5]},)"
      R"({"absorbs":0,"active_pct":0.0,"active_s":0.0,"apm":0.0,"avoidable_taken":0,"boss_damage":0,"casts":0,)"
      R"("damage":0,"damage_taken":0,"deaths":[{"t":12.5}],"dispels":0,"dps":0.0,"healing":0,"hps":0.0,)"
      R"("interrupts":0,"name":"Bryn","overheal":0,"seen_s":[0.0,0.0]}],)"
      R"("pull_key":"p:1084:9:28929358","server_started_at":1735761530,"started_at":"2025-01-01T20:00:00Z",)"
      R"("started_ms":1735761600500,"success":true,"targets":[{"damage_taken":11000,"name":"Onyxia","npc_id":10184},)"
      R"({"damage_taken":1000,"name":"Onyxian Whelp"}],"zone":"Onyxia's Lair"}],)"
      R"("source":{"advanced":true,"build":"1.15.5","file":"WoWCombatLog-010125_200000.txt","log_version":20,)"
      R"("parser":"1.0.0","parser_data":"2025.01","project_id":2},)"
      R"("trash":[{"difficulty_id":9,"ended_ms":1735761550000,"instance_id":249,"players":[{"casts":3,"damage":900,)"
      R"("deaths":1,"healing":40,"name":"Alia"}],"started_ms":1735761500000,"trash_key":"t:249:28929358",)"
      R"("zone":"Onyxia's Lair"}]})";
  // Compares text, not Json values, so a change in key order or in number form, such as 0.0
  // turning into 0, fails here.
  EXPECT_EQ(dump_compact(items[0].payload), expected);
  EXPECT_EQ(items[0].subject, kFile + "#p:1084:9:28929358");
  // The digest is taken over the document kind and the payload; the subject is not an input to it.
  EXPECT_EQ(items[0].digest, document_digest("pull-summaries", Json::parse(expected)));
}

TEST(PullDocuments, SameInputSameBytes) {
  std::vector<PullSummary> in = small_log();
  // Six more copies of the pull make seven, which split into documents of four and three.
  for (int i = 0; i < 6; ++i) in.push_back(small_log()[1]);
  // The stamp is 3 s from the start and has no difficulty, yet matches all seven pulls and gives
  // each the key p:1084:9:28929360.
  const std::vector<EncounterStamp> stamps = {{std::nullopt, 1084, kT0 + 3, kT0}};
  // The input is not moved here, because the second call needs it unchanged.
  const auto first = queue_pull_summaries(kFile, {}, in, stamps, -4, "v");
  const auto second = queue_pull_summaries(kFile, {}, in, stamps, -4, "v");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dump_compact(second[i].payload), dump_compact(first[i].payload));
    EXPECT_EQ(second[i].subject, first[i].subject);
    EXPECT_EQ(second[i].digest, first[i].digest);
    EXPECT_EQ(first[i].digest, document_digest("pull-summaries", first[i].payload));
  }
  // Equal pulls give equal keys, so both documents carry the same subject; their contents, and
  // so their digests, differ.
  EXPECT_EQ(first[0].subject, first[1].subject);
  // The first document holds four pulls and the trash, the second three pulls and none. Code that
  // tells documents apart must therefore go by digest, since the subject can repeat.
  EXPECT_NE(first[0].digest, first[1].digest);
}

}  // namespace
}  // namespace kv
