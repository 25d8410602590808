// The accounting rules applied to decoded events: damage and overkill, healing and overheal,
// absorbs, casts and activity, periodic ticks, melee, deaths with the hits before them, buffs,
// consumables, summons, the trash segment, and the bounds and saturating sums that keep hostile
// logs harmless. Events are built directly, without the decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"

namespace kv {
namespace {

struct Unit {
  std::string guid, name;
  uint32_t flags;
};

const Unit kMe{"Player-1-00000001", "Me", 0x511};
const Unit kFriend{"Player-1-00000002", "Friend", 0x512};
const Unit kStranger{"Player-1-00000003", "Stranger", 0x548};  // a player outside the group
const Unit kPet{"Pet-0-1-2-3-165189-0000000009", "Wolf", 0x1112};
// The sixth dash-separated part of a creature GUID is the NPC id that the target checks expect:
// 4567 here and 7777 for kAdd.
const Unit kBoss{"Creature-0-1-2-3-4567-0000000001", "Boss", 0xa48};
const Unit kAdd{"Creature-0-1-2-3-7777-0000000002", "Add", 0xa48};
const Unit kNobody{"0000000000000000", "nil", 0x80000000};

// One event: its fields as text with their spans, and the decoded form pointing into that text.
class Event {
 public:
  // Lays out eight base fields, then three spell fields where the event has them, then the suffix.
  // Without a spell id the spell fields are still written, as "nil", so a UNIT_DIED suffix starts
  // at field 11, whereas a swing's starts at field 8.
  Event(EventKind kind, std::string name, const Unit& src, const Unit& dst, std::optional<uint32_t> spell,
        std::vector<std::string> suffix, int64_t now)
      : name_(std::move(name)) {
    std::vector<std::string> f = {src.guid, src.name, hex(src.flags), "0x0", dst.guid, dst.name, hex(dst.flags), "0x0"};
    const bool environmental = name_.starts_with("ENVIRONMENTAL");
    // SPELL_ABSORBED gets no spell fields here because the attack's spell is optional in that
    // event; tests put it at the head of the suffix when there is one.
    const bool spell_fields = !name_.starts_with("SWING") && !environmental && name_ != "SPELL_ABSORBED";
    if (spell_fields) {
      f.push_back(spell ? std::to_string(*spell) : "nil");
      f.push_back(spell ? "Spell " + std::to_string(*spell) : "nil");
      f.push_back("0x1");
    }
    // The environment type stands where a spell would.
    const std::size_t suffix_start = f.size() + (environmental ? 1 : 0);
    // For an environmental event the first suffix entry lands in field 8 as the type, and
    // suffix_start is 9, so {"nil", "70"} is read with 70 as the amount.
    f.insert(f.end(), suffix.begin(), suffix.end());
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i) text_ += ',';
      // A span covers the value without the comma before it. Spans are offsets, so they stay valid
      // while text_ grows and may reallocate.
      spans_.push_back({text_.size(), text_.size() + f[i].size()});
      text_ += f[i];
    }
    // Taken after the loop because the decoded event points into text_, which must not change from
    // here on. For the same reason an Event has to outlive every use of its decoded form.
    const EventFields fields = this->fields();
    ev_.kind = kind;
    ev_.event_name = name_;
    ev_.prefix_fields = spell_fields ? 3 : 0;
    ev_.suffix_start = static_cast<uint32_t>(suffix_start);
    ev_.source_guid = fields.get(0);
    ev_.source_name = fields.get(1);
    ev_.source_flags = src.flags;
    ev_.dest_guid = fields.get(4);
    ev_.dest_name = fields.get(5);
    ev_.dest_flags = dst.flags;
    if (spell_fields) {
      ev_.spell_id = spell;
      if (spell) ev_.spell_name = fields.get(9);
    } else if (environmental && fields.get(8) != "nil") {
      ev_.spell_name = fields.get(8);
    }
    ev_.local_ms = now;
    // UTC is set one hour behind local time so that a mix-up of the two clocks shows in the trash
    // test. The subtraction saturates because the last test passes the smallest int64_t as a time.
    ev_.utc_ms = sat_sub(now, 3'600'000);
  }
  EventFields fields() const { return EventFields{text_, spans_}; }
  const DecodedEvent& decoded() const { return ev_; }
  DecodedEvent& decoded() { return ev_; }

 private:
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
  }
  std::string name_;
  std::string text_;
  std::vector<FieldSpan> spans_;
  DecodedEvent ev_;
};

// The current layout's damage suffix: amount, base amount, overkill, school and the rest.
std::vector<std::string> damage(int64_t amount, int64_t overkill = -1) {
  // Eleven fields with school 1 in fourth place, so the overkill is read from the third. The
  // default of -1 stands for no overkill.
  return {std::to_string(amount), std::to_string(amount), std::to_string(overkill), "1", "0", "0", "0", "nil", "nil",
          "nil", "ST"};
}
std::vector<std::string> heal(int64_t amount, int64_t overheal) {
  // Five fields, which places the overheal third, as the five-field case in the heal test shows.
  return {std::to_string(amount), std::to_string(amount), std::to_string(overheal), "0", "nil"};
}

// Each test gets a fresh parser whose zone has a nonzero third value, so trash can start, and
// which already knows the names of the two group players. No encounter is open until a test calls
// open_encounter(); without one, account_event() updates just the buffs and the trash segment.
class Accounting : public ::testing::Test {
 protected:
  Accounting() : parser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(0)) {
    parser.zone = Zone{249, "Onyxia's Lair", 9};
    parser.guid_name.insert(kMe.guid, kMe.name);
    parser.guid_name.insert(kFriend.guid, kFriend.name);
  }

  // Replaces the current encounter, so references taken earlier through player() no longer hold.
  // Hit and death times are measured in seconds from start.
  void open_encounter(int64_t start = 0) {
    Encounter e;
    e.encounter_id = 1084;
    e.name = "Boss";
    e.start_local_ms = start;
    parser.encounter = std::move(e);
  }
  // Feeds the event straight to the accounting step. The other overload passes a temporary Event,
  // which lives until this call returns.
  void apply(const Event& e) { parser.account_event(e.decoded(), e.fields()); }
  void apply(EventKind kind, std::string name, const Unit& src, const Unit& dst, std::optional<uint32_t> spell,
             std::vector<std::string> suffix, int64_t now) {
    apply(Event(kind, std::move(name), src, dst, spell, std::move(suffix), now));
  }
  void swing(const Unit& src, const Unit& dst, int64_t now, int64_t amount = 100) {
    // A swing carries ten suffix fields, the smallest count at which the fourth field's school
    // decides where the overkill is. Here that is the third field, -1.
    apply(EventKind::Damage, "SWING_DAMAGE", src, dst, std::nullopt,
          {std::to_string(amount), std::to_string(amount), "-1", "1", "0", "0", "0", "nil", "nil", "nil"}, now);
  }
  void cast(const Unit& who, uint32_t spell, int64_t now) {
    apply(EventKind::CastSuccess, "SPELL_CAST_SUCCESS", who, kBoss, spell, {}, now);
  }
  void cast_start(const Unit& who, uint32_t spell, int64_t now) {
    apply(EventKind::CastStart, "SPELL_CAST_START", who, kNobody, spell, {}, now);
  }
  // The dying unit is the destination; the source is the empty unit.
  void died(const Unit& who, int64_t now) { apply(EventKind::Death, "UNIT_DIED", kNobody, who, std::nullopt, {"0"}, now); }

  // Needs an open encounter. at() throws for a player with no entry, so a lookup fails the test
  // instead of quietly creating a zeroed player.
  PullPlayer& player(const std::string& name) { return parser.encounter->players.at(name); }
  // Returns a copy in the order the intervals were added, which is not merged and may overlap.
  std::vector<std::pair<int64_t, int64_t>> intervals(const std::string& name) {
    return parser.encounter->players.at(name).active_intervals;
  }

  CombatLogParser parser;
};

// Each suffix is applied once as damage dealt and once as damage taken, because overkill is
// subtracted from the credit but not from what the victim took. With {"100", "30", ...} the
// attacker gets 70 and the victim 100. The credit stops at zero when the overkill exceeds the
// amount, and an amount that is no number counts as zero.
TEST_F(Accounting, DamageAmountAndOverkillFieldsFollowTheSuffixLength) {
  struct Case {
    std::vector<std::string> suffix;
    int64_t credited;
    int64_t taken;
    std::optional<int64_t> hit_overkill;
  };
  const std::vector<Case> cases = {
      // Fewer than 10 suffix fields: the overkill follows the amount.
      {{"100", "-1", "1", "0", "0", "0"}, 100, 100, std::nullopt},
      {{"100", "30", "1", "0", "0", "0"}, 70, 100, 30},
      {{"100", "130"}, 0, 100, 130},
      {{"100"}, 100, 100, std::nullopt},
      {{"abc", "5"}, 0, 0, 5},
      // 10 or more: a school of 1..127 three places on moves the overkill one place on.
      {{"100", "90", "30", "32", "0", "0", "0", "nil", "nil", "nil"}, 70, 100, 30},
      {{"100", "90", "30", "0", "0", "0", "0", "nil", "nil", "nil"}, 10, 100, 90},
      {{"100", "90", "30", "200", "0", "0", "0", "nil", "nil", "nil"}, 10, 100, 90},
      {{"100", "90", "x", "1", "0", "0", "0", "nil", "nil", "nil", "ST"}, 100, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix.size());
    // Totals add up within an encounter, so each case needs a new one.
    parser.encounter.reset();
    open_encounter();
    apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kBoss, 18392, c.suffix, 1000);
    apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kFriend, 18392, c.suffix, 1000);
    EXPECT_EQ(player("Me").damage, c.credited);
    EXPECT_EQ(parser.encounter->targets.at("Boss").damage, c.credited);
    EXPECT_EQ(player("Friend").damage_taken, c.taken);
    ASSERT_EQ(player("Friend").last_hits.size(), 1u);
    // A negative or unreadable overkill is stored as absent, not as zero.
    EXPECT_EQ(player("Friend").last_hits[0].overkill, c.hit_overkill);
  }
}

TEST_F(Accounting, HealOverhealFieldFollowsTheSuffixLength) {
  struct Case {
    std::vector<std::string> suffix;
    int64_t healing, overheal;
  };
  // Healing is the amount less the overheal, held at zero: 100 with 150 overheal gives 0, yet the
  // full 150 is recorded as overheal. A negative overheal counts as zero, so it cannot raise the
  // healing above the amount.
  const std::vector<Case> cases = {
      {{"100", "30", "50", "0"}, 70, 30},       // 4 fields: the overheal follows the amount
      {{"100", "30", "50", "0", "nil"}, 50, 50},  // 5: two places on
      {{"100", "-5"}, 100, 0},
      {{"100"}, 100, 0},
      {{"100", "150"}, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix.size());
    parser.encounter.reset();
    open_encounter();
    apply(EventKind::Heal, "SPELL_HEAL", kMe, kFriend, 2061, c.suffix, 1000);
    EXPECT_EQ(player("Me").healing, c.healing);
    EXPECT_EQ(player("Me").overheal, c.overheal);
  }
}

TEST_F(Accounting, DamageGoesToGroupAndTargetsOutsideIt) {
  open_encounter();
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kBoss, 116, damage(500), 1000);
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kAdd, 116, damage(200), 1100);
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kFriend, 116, damage(900), 1200);    // friendly: not counted
  apply(EventKind::Damage, "SPELL_DAMAGE", kStranger, kBoss, 116, damage(900), 1300);  // not in the group
  // A second unit of the same name keeps the first NPC id.
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, Unit{"Creature-0-1-2-3-9999-0000000005", "Add", 0xa48}, 116,
        damage(50), 1400);
  const PullPlayer& me = player("Me");
  EXPECT_EQ(me.damage, 750);
  // Hits on Add count toward damage but not boss_damage: 750 against 500.
  EXPECT_EQ(me.boss_damage, 500);
  EXPECT_EQ(me.first_seen_ms, 1000);
  EXPECT_EQ(me.last_seen_ms, 1400);
  EXPECT_EQ(parser.encounter->targets.at("Boss"), (DamageTarget{4567, 500}));
  EXPECT_EQ(parser.encounter->targets.at("Add"), (DamageTarget{7777, 250}));
  EXPECT_EQ(parser.encounter->targets.size(), 2u);
  EXPECT_FALSE(parser.encounter->players.contains("Stranger"));
  EXPECT_EQ(player("Friend").damage_taken, 900);  // the friendly hit still counts as taken
}

TEST_F(Accounting, DamageTakenByAbilityAndAvoidable) {
  open_encounter();
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(1000), 1000);  // avoidable
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(500), 2000);
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18500, damage(300), 3000);
  swing(kBoss, kMe, 4000, 200);
  // The type is "nil", so the event has no spell name. The ability table then falls back to the
  // event name under key 0, while the stored hit keeps its spell empty.
  apply(EventKind::Damage, "ENVIRONMENTAL_DAMAGE", kNobody, kMe, std::nullopt, {"nil", "70"}, 5000);
  PullPlayer& me = player("Me");
  EXPECT_EQ(me.damage_taken, 1000 + 500 + 300 + 200 + 70);
  EXPECT_EQ(me.avoidable_taken, 1500);
  EXPECT_EQ(me.guid, kMe.guid);
  EXPECT_EQ(me.taken_by_ability.at(18435), (AbilityTaken{"Spell 18435", 1500, 2}));
  EXPECT_EQ(me.taken_by_ability.at(18500), (AbilityTaken{"Spell 18500", 300, 1}));
  // Melee has no spell id and is filed under key 1, apart from environmental damage under key 0.
  EXPECT_EQ(me.taken_by_ability.at(1), (AbilityTaken{"Melee", 200, 1}));
  EXPECT_EQ(me.taken_by_ability.size(), 4u);
  EXPECT_EQ(me.taken_by_ability.at(0), (AbilityTaken{"ENVIRONMENTAL_DAMAGE", 70, 1}));
  EXPECT_FALSE(me.last_hits.back().spell);
}

TEST_F(Accounting, LastHitsKeepTheNewestFive) {
  open_encounter(10'000);
  // Amounts run from 1 to 6, so the first hit is pushed out and the front becomes amount 2 at
  // 12'000, which is 2.0 s after the start at 10'000.
  for (int i = 1; i <= 6; ++i) apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(i), 10'000 + i * 1000);
  const auto& hits = player("Me").last_hits;
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits.front().amount, 2);
  EXPECT_EQ(hits.front().t, 2.0);
  EXPECT_EQ(hits.back().amount, 6);
  EXPECT_EQ(hits.back().source, "Boss");
  EXPECT_EQ(hits.back().spell, "Spell 18435");
  // The death takes the hits into its record and empties the player's list, so a later death
  // cannot list them again. The oldest one kept is 5 s old, well inside the ten-second window.
  died(kMe, 17'000);
  EXPECT_TRUE(player("Me").last_hits.empty());
  ASSERT_EQ(player("Me").deaths.size(), 1u);
  EXPECT_EQ(player("Me").deaths[0].last_hits.size(), 5u);
}

TEST_F(Accounting, KillingBlowWithinFiveSecondsAndHitsWithinTen) {
  struct Case {
    int64_t death_ms;
    bool killing_blow;
    std::size_t hits;
  };
  // Hits at 1.0 s and 4.0 s into the encounter.
  const std::vector<Case> cases = {
      {9'000, true, 2},    // 5.0 s after the newest
      {9'100, false, 2},   // 5.1 s after: no killing blow, hits still listed
      {11'000, false, 2},  // the older hit exactly 10 s before
      {11'100, false, 1},
      {14'100, false, 0},
  };
  // The start is 0, so death_ms is also the time into the encounter. Both limits are inclusive:
  // 9'000 - 4'000 = 5'000 still gives a killing blow, and 11'000 - 1'000 = 10'000 still lists the
  // older hit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.death_ms);
    parser.encounter.reset();
    open_encounter(0);
    apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(10), 1'000);
    apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(20), 4'000);
    died(kMe, c.death_ms);
    ASSERT_EQ(player("Me").deaths.size(), 1u);
    const DeathRecord& d = player("Me").deaths[0];
    EXPECT_EQ(d.t, to_tenths(c.death_ms / 1000.0));
    EXPECT_EQ(d.killing_blow.has_value(), c.killing_blow);
    if (c.killing_blow) {
      // The killing blow is the newest hit, 20, not the first one in the list.
      EXPECT_EQ(d.killing_blow->amount, 20);
    }
    EXPECT_EQ(d.last_hits.size(), c.hits);
  }
}

TEST_F(Accounting, FeignDeathShortlyBeforeIsNoDeath) {
  // The limit is inclusive: a death 1500 ms after the cast is dropped, one at 1501 ms is recorded.
  // A dropped death leaves last_seen_ms at the time of the cast as well.
  for (const auto& [after, recorded] : std::vector<std::pair<int64_t, bool>>{{1500, false}, {1501, true}}) {
    SCOPED_TRACE(after);
    parser.encounter.reset();
    open_encounter();
    cast(kMe, 5384, 1000);
    died(kMe, 1000 + after);
    EXPECT_EQ(player("Me").deaths.size(), recorded ? 1u : 0u);
    EXPECT_EQ(player("Me").last_seen_ms, recorded ? 1000 + after : 1000);
  }
}

TEST_F(Accounting, MeleeGapsUpTo3600MsAreActive) {
  open_encounter();
  swing(kMe, kBoss, 1000);
  swing(kMe, kBoss, 4600);   // 3600 ms later
  swing(kMe, kBoss, 8201);   // 3601 ms later
  swing(kMe, kBoss, 8100);   // backwards: nothing
  EXPECT_EQ(intervals("Me"), (std::vector<std::pair<int64_t, int64_t>>{{1000, 4600}}));
  // The backwards swing adds no interval but still becomes the reference for the next gap:
  // last_swing_ms follows log order, not the highest time.
  EXPECT_EQ(player("Me").last_swing_ms, 8100);
}

TEST_F(Accounting, PetsGetTheirOwnerCreditButNoActivity) {
  open_encounter();
  // The GUID mapping is what ties the pet to its owner; its damage goes to "Me", and its name is
  // added to the owner's pets.
  parser.pet_owner.insert(kPet.guid, kMe.guid);
  swing(kPet, kBoss, 1000, 300);
  swing(kPet, kBoss, 2000, 300);
  EXPECT_EQ(player("Me").damage, 600);
  EXPECT_EQ(player("Me").pets, (std::set<std::string>{"Wolf"}));
  EXPECT_TRUE(player("Me").active_intervals.empty());
  EXPECT_FALSE(player("Me").last_swing_ms);
}

TEST_F(Accounting, PetNamesFromDamageStopAtEightButSummonsDoNot) {
  open_encounter();
  // Ten pets with distinct GUIDs and names, each owned by kMe. Names past the eighth are not
  // stored, which bounds the set when a log invents pets.
  for (int i = 0; i < 10; ++i) {
    const Unit pet{"Pet-0-1-2-3-1-00000000" + std::to_string(10 + i), "Pet" + std::to_string(i), 0x1112};
    parser.pet_owner.insert(pet.guid, kMe.guid);
    swing(pet, kBoss, 1000 + i);
  }
  const Unit nil_pet{"Pet-0-1-2-3-1-0000000099", "nil", 0x1112};
  // A pet named "nil" adds no name, but its 100 damage still reaches the owner.
  parser.pet_owner.insert(nil_pet.guid, kFriend.guid);
  swing(nil_pet, kBoss, 1000);
  EXPECT_EQ(player("Me").pets.size(), 8u);
  EXPECT_TRUE(player("Friend").pets.empty());
  EXPECT_EQ(player("Friend").damage, 100);

  // Summons bypass the limit of eight, so Treant becomes the ninth name.
  apply(EventKind::Summon, "SPELL_SUMMON", kMe, Unit{"Creature-0-1-2-3-5-0000000077", "Treant", 0xa28}, 102693, {}, 2000);
  apply(EventKind::Summon, "SPELL_SUMMON", kMe, Unit{"", "Nobody", 0xa28}, 102693, {}, 2000);      // no GUID
  apply(EventKind::Summon, "SPELL_SUMMON", kStranger, Unit{"Creature-0-1-2-3-5-0000000078", "Imp", 0xa28}, 1, {}, 2000);
  EXPECT_EQ(player("Me").pets.size(), 9u);
  EXPECT_TRUE(player("Me").pets.contains("Treant"));
  // The latest pet swing was at 1000 + 9; the summon at 2000 leaves the time as it was.
  EXPECT_EQ(player("Me").last_seen_ms, 1009);  // summoning does not touch
  EXPECT_FALSE(parser.encounter->players.contains("Stranger"));
}

TEST_F(Accounting, CastsAreActiveFromAMatchingCastStart) {
  struct Case {
    int64_t start_at;
    uint32_t start_spell;
    int64_t success_at;
    std::pair<int64_t, int64_t> interval;
  };
  // A matching start begins the interval if the success comes at most 10000 ms later; otherwise
  // the interval begins at the success. Either way it lasts at least 1500 ms: a start at 1000 with
  // success at 1500 gives 1000 to 2500.
  const std::vector<Case> cases = {
      {1000, 116, 3000, {1000, 3000}},
      {1000, 116, 1500, {1000, 2500}},    // at least 1500 ms
      {1000, 116, 11000, {1000, 11000}},  // 10000 ms after the start
      {1000, 116, 11001, {11001, 12501}},
      {1000, 133, 3000, {3000, 4500}},    // another spell's start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.success_at);
    parser.encounter.reset();
    open_encounter();
    cast_start(kMe, c.start_spell, c.start_at);
    cast(kMe, 116, c.success_at);
    EXPECT_EQ(intervals("Me"), (std::vector<std::pair<int64_t, int64_t>>{c.interval}));
    // The success clears the pending cast even when it was too old or for another spell, so a
    // stale start cannot pair with a later cast.
    EXPECT_FALSE(player("Me").pending_cast);
    EXPECT_EQ(player("Me").casts, 1);
    EXPECT_EQ(player("Me").last_cast_ms.at(116), c.success_at);
  }
}

TEST_F(Accounting, CastsOnlyCountForGroupPlayers) {
  open_encounter();
  cast(kStranger, 116, 1000);
  cast_start(kStranger, 116, 1000);
  cast(kPet, 116, 1000);
  // Ignored units must not leave empty player entries behind. The pet has no owner registered
  // here.
  EXPECT_TRUE(parser.encounter->players.empty());
  cast(kFriend, 116, 1000);
  EXPECT_EQ(player("Friend").casts, 1);
  EXPECT_EQ(player("Friend").guid, kFriend.guid);
}

// A tick is measured from the previous tick of the same spell, or from the cast if no tick is
// remembered, and adds an interval when the gap is at most 1250 ms. The first tick therefore gives
// 10'000 to 11'250 and the second 11'250 to 12'500.
TEST_F(Accounting, PeriodicTicksExtendActivityWithin1250Ms) {
  open_encounter();
  cast(kMe, 172, 10'000);  // [10000, 11500]
  apply(EventKind::Damage, "SPELL_PERIODIC_DAMAGE", kMe, kBoss, 172, damage(10), 11'250);  // 1250 after the cast
  apply(EventKind::Damage, "SPELL_PERIODIC_DAMAGE", kMe, kBoss, 172, damage(10), 12'500);  // 1250 after the tick
  apply(EventKind::Damage, "SPELL_PERIODIC_DAMAGE", kMe, kBoss, 172, damage(10), 13'751);  // 1251: forgets the tick
  EXPECT_FALSE(player("Me").last_tick_ms.contains(172));
  apply(EventKind::Damage, "SPELL_PERIODIC_DAMAGE", kMe, kBoss, 172, damage(10), 14'000);  // from the cast again: too far
  EXPECT_EQ(intervals("Me"),
            (std::vector<std::pair<int64_t, int64_t>>{{10'000, 11'500}, {10'000, 11'250}, {11'250, 12'500}}));
  // A tick more than 60 s after the cast forgets the cast too.
  apply(EventKind::Damage, "SPELL_PERIODIC_DAMAGE", kMe, kBoss, 172, damage(10), 70'001);
  // 70'001 is 60'001 ms after the cast at 10'000, just past the limit.
  EXPECT_FALSE(player("Me").last_cast_ms.contains(172));
  // Periodic heals count the same way, but not through a pet.
  cast(kMe, 774, 80'000);
  apply(EventKind::Heal, "SPELL_PERIODIC_HEAL", kMe, kFriend, 774, heal(10, 0), 81'000);
  parser.pet_owner.insert(kPet.guid, kMe.guid);
  // This tick comes 1000 ms after the previous one, close enough to count, but its source is the
  // pet: the owner gets the 10 healing and no interval.
  apply(EventKind::Heal, "SPELL_PERIODIC_HEAL", kPet, kFriend, 774, heal(10, 0), 82'000);
  EXPECT_EQ(intervals("Me").back(), (std::pair<int64_t, int64_t>{80'000, 81'000}));
  EXPECT_EQ(player("Me").healing, 20);
}

TEST_F(Accounting, AbsorbsReadTheAbsorberAfterTheAttackSpellWhenThereIsOne) {
  open_encounter();
  // Melee absorbed: the absorber follows the base fields.
  apply(EventKind::Absorbed, "SPELL_ABSORBED", kBoss, kMe, std::nullopt,
        {kFriend.guid, kFriend.name, "0x512", "0x0", "17", "Power Word: Shield", "0x2", "600", "900", "nil"}, 1000);
  // A spell absorbed: three fields of the attack come first.
  apply(EventKind::Absorbed, "SPELL_ABSORBED", kBoss, kMe, std::nullopt,
        {"18435", "Flame Breath", "0x4", kFriend.guid, kFriend.name, "0x512", "0x0", "17", "Power Word: Shield", "0x2",
         "400", "900", "nil"},
        2000);
  apply(EventKind::Absorbed, "SPELL_ABSORBED", kBoss, kMe, std::nullopt,
        {kFriend.guid, kFriend.name, "0x512", "0x0", "17", "Power Word: Shield", "0x2", "-5", "900", "nil"}, 3000);
  // The amount is the eighth suffix field for melee and the eleventh for a spell, hence 600 + 400.
  // The -5 adds nothing, yet that event still moves last_seen_ms to 3000.
  EXPECT_EQ(player("Friend").absorbs, 1000);
  EXPECT_EQ(player("Friend").last_seen_ms, 3000);
  // Being shielded creates no entry; the credit goes to the absorber alone.
  EXPECT_FALSE(parser.encounter->players.contains("Me"));
}

TEST_F(Accounting, InterruptsDispelsAndConsumables) {
  open_encounter();
  apply(EventKind::Interrupt, "SPELL_INTERRUPT", kMe, kBoss, 6554, {"18392", "Fireball", "0x4"}, 1000);
  apply(EventKind::Dispel, "SPELL_DISPEL", kMe, kFriend, 988, {"18431", "Bellowing Roar", "0x1", "DEBUFF"}, 2000);
  // A stolen buff arrives as the Dispel kind and counts with the dispels, which brings the total
  // to two.
  apply(EventKind::Dispel, "SPELL_STOLEN", kMe, kBoss, 30449, {"1", "x", "0x1", "BUFF"}, 3000);
  // An interrupt suffered by a player is not credited to that player.
  apply(EventKind::Interrupt, "SPELL_INTERRUPT", kBoss, kMe, 1, {"2", "y", "0x1"}, 4000);
  cast(kMe, 17531, 5000);
  cast(kMe, 17531, 6000);
  cast(kMe, 16666, 7000);
  EXPECT_EQ(player("Me").interrupts, 1);
  EXPECT_EQ(player("Me").dispels, 2);
  // Consumables are counted per name from successful casts: 17531 twice and 16666 once.
  EXPECT_EQ(player("Me").consumables,
            (std::map<std::string, uint32_t>{{"Demonic Rune", 1}, {"Major Mana Potion", 2}}));
}

TEST_F(Accounting, BuffSetsFollowAurasOfGroupPlayers) {
  // No encounter is opened: the buff sets belong to the parser, so buffs put on before a pull are
  // already known when it starts.
  apply(EventKind::AuraApplied, "SPELL_AURA_APPLIED", kFriend, kMe, 1459, {"BUFF"}, 1000);
  apply(EventKind::AuraApplied, "SPELL_AURA_REFRESH", kFriend, kMe, 21562, {""}, 1000);  // no type: a buff
  apply(EventKind::AuraApplied, "SPELL_AURA_APPLIED", kBoss, kMe, 18431, {"DEBUFF"}, 1000);
  apply(EventKind::AuraApplied, "SPELL_AURA_APPLIED", kMe, kBoss, 1459, {"BUFF"}, 1000);       // not a group player
  apply(EventKind::AuraApplied, "SPELL_AURA_APPLIED", kMe, kFriend, std::nullopt, {"BUFF"}, 1000);  // no spell id
  EXPECT_EQ(parser.auras.at("Me"), (std::set<uint32_t>{1459, 21562}));
  EXPECT_FALSE(parser.auras.contains("Boss"));
  EXPECT_FALSE(parser.auras.contains("Friend"));
  apply(EventKind::AuraRemoved, "SPELL_AURA_REMOVED", kFriend, kMe, 1459, {"BUFF"}, 2000);
  // A removal marked as a debuff leaves the buff of the same id in place, so 21562 stays in the
  // set.
  apply(EventKind::AuraRemoved, "SPELL_AURA_REMOVED", kFriend, kMe, 21562, {"DEBUFF"}, 2000);
  // A removal for a player without a set must not create one.
  apply(EventKind::AuraRemoved, "SPELL_AURA_REMOVED", kFriend, kFriend, 1459, {"BUFF"}, 2000);
  EXPECT_EQ(parser.auras.at("Me"), (std::set<uint32_t>{21562}));
  EXPECT_FALSE(parser.auras.contains("Friend"));
  // A death clears the player's buffs, with or without an encounter.
  died(kMe, 3000);
  // The entry stays in the map with an empty set, so at() still finds it.
  EXPECT_TRUE(parser.auras.at("Me").empty());
}

TEST_F(Accounting, BuffSetsHoldAtMost96) {
  // One id more than the limit: a full set drops the newcomer instead of evicting an older buff.
  // Refreshing id 96, which is already there, changes nothing.
  for (uint32_t id = 1; id <= 97; ++id)
    apply(EventKind::AuraApplied, "SPELL_AURA_APPLIED", kMe, kMe, id, {"BUFF"}, 1000);
  EXPECT_EQ(parser.auras.at("Me").size(), kMaxBuffsPerPlayer);
  EXPECT_FALSE(parser.auras.at("Me").contains(97));
  apply(EventKind::AuraApplied, "SPELL_AURA_REFRESH", kMe, kMe, 96, {"BUFF"}, 1000);
  EXPECT_EQ(parser.auras.at("Me").size(), kMaxBuffsPerPlayer);
}

TEST_F(Accounting, TrashSegmentStartsWithDamageInAnInstance) {
  parser.pet_owner.insert(kPet.guid, kFriend.guid);
  apply(EventKind::Heal, "SPELL_HEAL", kMe, kFriend, 2061, heal(500, 0), 500);  // before any damage: not counted
  cast(kMe, 116, 600);
  EXPECT_FALSE(parser.trash.started);
  // The first damage dealt by the group side starts the segment at this event's time, and the
  // pet's 300 is credited to its owner.
  swing(kPet, kAdd, 1000, 300);
  apply(EventKind::Heal, "SPELL_HEAL", kMe, kFriend, 2061, heal(500, 100), 1500);
  cast(kMe, 116, 1600);
  cast(kStranger, 116, 1600);
  died(kMe, 1700);
  died(kBoss, 1800);
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 1, damage(50), 1900);  // taken: no figure in trash
  ASSERT_TRUE(parser.trash.started);
  EXPECT_EQ(parser.trash.start_local_ms, 1000);
  EXPECT_EQ(parser.trash.start_utc_ms, 1000 - 3'600'000);
  EXPECT_EQ(parser.trash.last_local_ms, 1000);  // only damage moves the end
  EXPECT_EQ(parser.trash.total_damage, 300);
  EXPECT_EQ(parser.trash.players.at("Friend"), (TrashPlayerSummary{"Friend", 300, 0, 0, 0}));
  // Healing is 500 - 100 = 400, since the earlier heal came before the segment. The cast at 600 is
  // left out too, which leaves one cast and one death.
  EXPECT_EQ(parser.trash.players.at("Me"), (TrashPlayerSummary{"Me", 0, 400, 1, 1}));
  EXPECT_EQ(parser.trash.players.size(), 2u);
}

TEST_F(Accounting, NoTrashSegmentOutsideInstances) {
  // No zone, a zone without the third value, and a zone where it is zero are each treated as being
  // outside an instance.
  for (const std::optional<Zone>& z : {std::optional<Zone>(), std::optional<Zone>(Zone{1, "Town", std::nullopt}),
                                       std::optional<Zone>(Zone{1, "Town", 0})}) {
    parser.zone = z;
    swing(kMe, kAdd, 1000);
    EXPECT_FALSE(parser.trash.started);
  }
}

TEST_F(Accounting, NothingOutsideAnEncounterButBuffsAndTrash) {
  // The fixture's zone is an instance, so this shows that damage taken by the group does not start
  // a segment.
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(100), 1000);
  apply(EventKind::Absorbed, "SPELL_ABSORBED", kBoss, kMe, std::nullopt,
        {kFriend.guid, kFriend.name, "0x512", "0x0", "17", "Shield", "0x2", "600"}, 1000);
  apply(EventKind::Interrupt, "SPELL_INTERRUPT", kMe, kBoss, 6554, {"1", "x", "0x1"}, 1000);
  apply(EventKind::Summon, "SPELL_SUMMON", kMe, kPet, 883, {}, 1000);
  cast_start(kMe, 116, 1000);
  EXPECT_FALSE(parser.encounter);
  EXPECT_FALSE(parser.trash.started);
}

TEST_F(Accounting, ActivityIntervalsStopAt20000) {
  open_encounter();
  PullPlayer p;
  // Each pair has positive length, so nothing but the bound can reject the last ten.
  for (int64_t i = 0; i < 20'010; ++i) p.push_active_interval(i * 10, i * 10 + 5);
  EXPECT_EQ(p.active_intervals.size(), kMaxActiveIntervals);
  p.active_intervals.clear();
  // Empty and backwards intervals are refused: the end must lie after the start.
  p.push_active_interval(5, 5);
  p.push_active_interval(6, 5);
  EXPECT_TRUE(p.active_intervals.empty());
  // Through the rules: every cast adds one, up to the bound.
  for (int64_t i = 0; i < 20'005; ++i) cast(kMe, 116, i * 2000);
  EXPECT_EQ(player("Me").active_intervals.size(), kMaxActiveIntervals);
  EXPECT_EQ(player("Me").casts, 20'005);
}

TEST_F(Accounting, SumsSaturate) {
  open_encounter();
  // One such amount fits with 10 to spare, so the second of each pair has to hit the upper limit.
  const int64_t big = std::numeric_limits<int64_t>::max() - 10;
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kBoss, 116, damage(big), 1000);
  apply(EventKind::Damage, "SPELL_DAMAGE", kMe, kBoss, 116, damage(big), 2000);
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(big), 3000);
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435, damage(big), 4000);
  // Must come after the two large hits: the ability total is then already at the maximum, and
  // adding the smallest value gives -1, which the check on 18435 expects.
  apply(EventKind::Damage, "SPELL_DAMAGE", kBoss, kMe, 18435,
        {"-9223372036854775808", "0", "5", "1", "0", "0", "0", "nil", "nil", "nil"}, 5000);
  apply(EventKind::Heal, "SPELL_HEAL", kMe, kMe, 2061, heal(big, 0), 6000);
  apply(EventKind::Heal, "SPELL_HEAL", kMe, kMe, 2061, heal(big, 0), 7000);
  const PullPlayer& me = player("Me");
  EXPECT_EQ(me.damage, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(me.boss_damage, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parser.encounter->targets.at("Boss").damage, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(me.healing, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(me.taken_by_ability.at(18435).amount, std::numeric_limits<int64_t>::max() + std::numeric_limits<int64_t>::min());
  // The cast counter is a 32-bit value, so it is set to its own maximum before one more cast.
  player("Me").casts = std::numeric_limits<int32_t>::max();
  cast(kMe, 116, 8000);
  EXPECT_EQ(player("Me").casts, std::numeric_limits<int32_t>::max());
  // Times at the ends of the range do not overflow either.
  cast(kMe, 116, std::numeric_limits<int64_t>::max());
  // These calls have no expectations; they put extreme values through the cast's 1500 ms minimum,
  // the gap between swings and the time since the encounter start, where plain signed arithmetic
  // would overflow.
  swing(kMe, kBoss, std::numeric_limits<int64_t>::min());
  swing(kMe, kBoss, std::numeric_limits<int64_t>::max());
  died(kMe, std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace kv
