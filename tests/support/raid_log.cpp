/*
 * Writes an invented raid combat log of about a requested size, and finds the places in a log
 * where a boss pull ends. One Generator appends to the caller's string: it alternates trash packs
 * and boss pulls, and each fighting step appends one randomly chosen kind of event, assembled from
 * shared pieces for units, spells and the advanced block. The clock, the hit points and the
 * enemies carry over from step to step, and the random draws come from one seeded engine, so an
 * added or removed draw changes the rest of the log.
 */
#include "support/raid_log.hpp"

#include <fmt/format.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

namespace kv::testing {

namespace {

constexpr std::string_view kNoUnit = "0000000000000000";

struct Spell {
  uint32_t id;
  std::string_view name;
  uint32_t school;
};

struct Unit {
  std::string guid;
  std::string name;
  uint32_t flags = 0;
  std::string owner = std::string(kNoUnit);
  int64_t max_hp = 0;
  int64_t hp = 0;
  int power_type = 0;
  int max_power = 100;
  int level = 80;
  float x = -2840.0f, y = 1020.0f;
};

// `damage` must hold at least one spell, because combat_step takes its first, its last and a
// random one without asking. `heals` may be empty and is tested before use. The buff's id must
// differ from the first damage spell's, or the aura step could not tell them apart.
struct Role {
  std::string_view name;
  std::vector<Spell> damage;  // first one is also the periodic one
  std::vector<Spell> heals;   // empty for damage dealers
  Spell buff;
  bool pet = false;
  int power_type = 0;
};

// The order matters: player i gets role i % 10, and healer_or, the shield and combatant_info name
// players by index on that basis, with the priest at 3 and the warrior at 5. The table is static
// because role_of_ keeps pointers into it.
const std::array<Role, 10>& roles() {
  static const std::array<Role, 10> r = {{
      {"mage", {{116, "Frostbolt", 0x10}, {30455, "Ice Lance", 0x10}, {44614, "Flurry", 0x10}, {190356, "Blizzard", 0x10}}, {}, {1459, "Arcane Intellect", 0x40}, false, 0},
      {"hunter", {{257620, "Multi-Shot", 0x1}, {34026, "Kill Command", 0x1}, {217200, "Barbed Shot", 0x1}, {193455, "Cobra Shot", 0x1}}, {}, {264667, "Primal Rage", 0x1}, true, 2},
      {"warlock", {{980, "Agony", 0x20}, {172, "Corruption", 0x20}, {316099, "Unstable Affliction", 0x20}, {686, "Shadow Bolt", 0x20}}, {}, {20707, "Soulstone", 0x20}, true, 0},
      {"priest", {{589, "Shadow Word: Pain", 0x20}, {585, "Smite", 0x2}}, {{2061, "Flash Heal", 0x2}, {139, "Renew", 0x2}, {17, "Power Word: Shield", 0x2}, {596, "Prayer of Healing", 0x2}}, {21562, "Power Word: Fortitude", 0x2}, false, 0},
      {"druid", {{8921, "Moonfire", 0x40}, {5176, "Wrath", 0x8}}, {{774, "Rejuvenation", 0x8}, {8936, "Regrowth", 0x8}, {48438, "Wild Growth", 0x8}, {33763, "Lifebloom", 0x8}}, {1126, "Mark of the Wild", 0x8}, false, 0},
      {"warrior", {{23881, "Bloodthirst", 0x1}, {85288, "Raging Blow", 0x1}, {190411, "Whirlwind", 0x1}, {772, "Rend", 0x1}}, {}, {6673, "Battle Shout", 0x1}, false, 1},
      {"paladin", {{31935, "Avenger's Shield", 0x2}, {53600, "Shield of the Righteous", 0x2}, {26573, "Consecration", 0x2}, {275779, "Judgment", 0x2}}, {}, {465, "Devotion Aura", 0x2}, false, 0},
      {"rogue", {{1943, "Rupture", 0x1}, {703, "Garrote", 0x1}, {1329, "Mutilate", 0x1}, {32645, "Envenom", 0x8}}, {}, {2823, "Deadly Poison", 0x8}, false, 3},
      {"shaman", {{188389, "Flame Shock", 0x4}, {403, "Lightning Bolt", 0x8}}, {{61295, "Riptide", 0x8}, {77472, "Healing Wave", 0x8}, {1064, "Chain Heal", 0x8}, {73920, "Healing Rain", 0x8}}, {462854, "Skyfury", 0x8}, false, 0},
      {"evoker", {{356995, "Disintegrate", 0x50}, {357208, "Fire Breath", 0x4}, {361469, "Living Flame", 0x4}, {357211, "Pyre", 0x4}}, {}, {364342, "Blessing of the Bronze", 0x40}, false, 0},
  }};
  return r;
}

// Player names with the letters real realms allow, several outside ASCII.
constexpr std::array<std::string_view, 20> kNames = {
    "Bjørn-Silvermoon-EU",   "Ælfwynn-Silvermoon-EU",  "Zoë-TarrenMill-EU",     "Séverine-Hyjal-EU",
    "Łukasz-BurningLegion-EU", "Þórhildur-Silvermoon-EU", "Dæmonika-Kazzak-EU",   "Kälte-Blackrock-EU",
    "Mörkö-Silvermoon-EU",   "Çelik-Kazzak-EU",        "Øystein-Silvermoon-EU", "Ívar-Ragnaros-EU",
    "Åsa-Silvermoon-EU",     "Günter-Antonidas-EU",    "Élodie-Hyjal-EU",       "Тёмная-Гордунни-EU",
    "Ведьмак-Гордунни-EU",   "Sølvi-Silvermoon-EU",    "Mírië-Silvermoon-EU",   "Grimtotem-Drak'thul-EU",
};

struct Boss {
  uint32_t encounter_id;
  std::string_view name;
  uint32_t npc;
  Spell ability;
};

struct RaidZone {
  uint32_t instance_id;
  std::string_view name;
  std::array<Boss, 4> bosses;
  std::array<std::string_view, 4> trash;
};

const std::array<RaidZone, 2>& zones() {
  static const std::array<RaidZone, 2> z = {{
      {2657,
       "Nerub-ar Palace",
       {{{2902, "Ulgrax the Devourer", 215657, {434803, "Carnivorous Contest", 0x1}},
         {2917, "The Bloodbound Horror", 214502, {444363, "Gruesome Disgorge", 0x20}},
         {2898, "Sikran, Captain of the Sureki", 214503, {433517, "Phase Blades", 0x1}},
         {2922, "Queen Ansurek", 218370, {437417, "Venom Nova", 0x8}}}},
       {"Nerubian Webspinner", "Sureki Venomblade", "Chamber Guardian", "Skitterer"}},
      {2769,
       "Liberation of Undermine",
       {{{3009, "Vexie and the Geargrinders", 225821, {459627, "Tank Buster", 0x4}},
         {3011, "Rik Reverb", 228648, {466866, "Echoing Chant", 0x20}},
         {3015, "Mug'Zee, Heads of Security", 229953, {466476, "Frostshatter Boots", 0x10}},
         {3016, "Chrome King Gallywix", 237194, {1214607, "Bigger Badder Bomb Blast", 0x4}}}},
       {"Darkfuse Enforcer", "Venture Co. Pyromaniac", "Garbage Pile", "Bilgewater Cannoneer"}},
  }};
  return z;
}

// Days since 1970-01-01 to a civil date (the inverse of the parser's calendar).
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of a year, and splits the
  // days into eras of 400 years, 146097 days each. For day 20756 z becomes 740224, which is era 5
  // and day 9739 in it.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day 9739 gives year 26 of the era and day 243 counted from March; month 7 counted from March
  // is October, and 243 - 214 + 1 makes it the 30th.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began in March, so they belong to the next calendar
  // year. For day 20756, 26 + 5 * 400 is 2026.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Keeps the state of one log. `players_` and `pets_` are filled in the constructor and keep their
// size afterwards, so references into them, and the index worked out from one in the heal step,
// stay valid. The output string must outlive the object.
class Generator {
 public:
  Generator(std::string& out, uint64_t seed, uint64_t max_step_ms) : out_(out), rng_(seed), max_step_ms_(max_step_ms) {
    // 30 October 2026, 19:30 local time.
    now_ms_ = (20756LL * 86400 + 19 * 3600 + 30 * 60) * 1000;
    const auto& r = roles();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      Unit u;
      u.guid = fmt::format("Player-{}-{:08X}", 1403 + (i % 3) * 1000, 0x0A1B2C3Du + i * 0x01010101u);
      u.name = std::string(kNames[i]);
      u.flags = i == 0 ? 0x511 : 0x514;
      u.max_hp = 7'000'000 + static_cast<int64_t>(pick(2'000'000));
      u.hp = u.max_hp;
      role_of_.push_back(&r[i % r.size()]);
      u.power_type = role_of_.back()->power_type;
      players_.push_back(u);
      if (role_of_.back()->pet) {
        // Roles 1 and 2 have pets, so players 1, 2, 11 and 12 get one: the odd ones are hunters,
        // the even ones warlocks, which is what i % 2 tells apart.
        Unit pet;
        pet.guid = fmt::format("Pet-0-3891-2657-12345-{}-{:010X}", i % 2 ? 165189 : 416, 0x0104A2B3C4ull + i);
        pet.name = i % 2 ? "랩터" : "Zhaal'gûn";
        pet.flags = 0x1114;
        pet.owner = u.guid;
        pet.max_hp = pet.hp = 3'000'000;
        pets_.push_back(pet);
        pet_owner_.push_back(players_.size() - 1);
      }
    }
  }

  void run(std::size_t bytes) {
    line("COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.2.5,PROJECT_ID,1");
    std::size_t zone_index = 0, boss_index = 0;
    zone_change(zones()[0]);
    for (std::size_t i = 0; i < pets_.size(); ++i) {
      begin("SPELL_SUMMON");
      unit(players_[pet_owner_[i]]), out_ += ',', unit(pets_[i]);
      spell({883, "Call Pet 1", 0x1});
      end();
    }
    // The size is tested between records, so the log passes `bytes` by a little rather than ending
    // inside a line. The version line, the first zone and the summons are written for any size.
    while (out_.size() < bytes) {
      const RaidZone& zone = zones()[zone_index];
      trash(zone, bytes);
      if (out_.size() >= bytes) break;
      const Boss& boss = zone.bosses[boss_index];
      // Two pulls in three are kills on average. Only a kill moves on to the next boss, so a
      // failed pull is followed by another try at the same one; after the fourth boss the other
      // zone begins.
      const bool kill = pick(3) != 0;
      encounter(zone, boss, kill, bytes);
      if (kill && ++boss_index == zone.bosses.size()) {
        boss_index = 0;
        zone_index = (zone_index + 1) % zones().size();
        advance(120'000);
        zone_change(zones()[zone_index]);
      }
      advance(30'000 + pick(60'000));
    }
  }

 private:
  // n must be at least 1, since it is a divisor; this holds for max_step_ms too, which combat_step
  // passes straight in.
  uint64_t pick(uint64_t n) { return rng_() % n; }
  void advance(int64_t ms) { now_ms_ += ms; }

  void stamp() {
    const int64_t secs = now_ms_ / 1000;
    // Date and second are formatted only when the second changes, as many events can share one;
    // the -1 at the start forces the first formatting.
    if (secs != stamp_secs_) {
      stamp_secs_ = secs;
      int y, m, d;
      civil_from_days(secs / 86400, y, m, d);
      const int64_t sod = secs % 86400;
      stamp_.clear();
      fmt::format_to(std::back_inserter(stamp_), "{}/{}/{} {:02}:{:02}:{:02}", m, d, y, sod / 3600, sod / 60 % 60,
                     sod % 60);
    }
    out_ += stamp_;
    // Three digits of milliseconds and a random fourth: 42 ms with a draw of 7 becomes ".0427".
    fmt::format_to(std::back_inserter(out_), ".{:03}{}  ", now_ms_ % 1000, pick(10));
  }

  template <class... A>
  void line(fmt::format_string<A...> f, A&&... args) {
    stamp();
    fmt::format_to(std::back_inserter(out_), f, std::forward<A>(args)...);
    out_ += '\n';
  }

  // Writes no comma before itself, while spell, advanced and damage_suffix each start with one.
  // Callers therefore add the comma between two units and none before the other pieces.
  void unit(const Unit& u) { fmt::format_to(std::back_inserter(out_), "{},\"{}\",0x{:x},0x0", u.guid, u.name, u.flags); }
  void nobody() { out_ += "0000000000000000,nil,0x80000000,0x80000000"; }
  void spell(const Spell& s) { fmt::format_to(std::back_inserter(out_), ",{},\"{}\",0x{:x}", s.id, s.name, s.school); }
  // The unit block that advanced logging writes for the unit the event is about.
  void advanced(Unit& u) {
    // Hit points drift by -24,999 to +25,000 per record, independent of the damage or healing
    // written beside them. The lower bound of 1 leaves dying to the UNIT_DIED records.
    u.hp = std::max<int64_t>(1, u.hp - static_cast<int64_t>(pick(50'000)) + 25'000);
    if (u.hp > u.max_hp) u.hp = u.max_hp;
    fmt::format_to(std::back_inserter(out_), ",{},{},{},{},{},{},{},{},0,0,{},{},{},{},{:.2f},{:.2f},2292,{:.4f},{}", u.guid,
                   u.owner, u.hp, u.max_hp, 40'000 + pick(90'000), 15'000 + pick(120'000), 20'000 + pick(50'000),
                   pick(4) ? 0 : pick(400'000), u.power_type, pick(u.max_power + 1), u.max_power, pick(3) ? 0 : 500,
                   u.x + static_cast<float>(pick(4000)) / 100, u.y + static_cast<float>(pick(4000)) / 100,
                   static_cast<double>(pick(62832)) / 10000, u.level);
  }
  void damage_suffix(int64_t amount, uint32_t school, bool aoe) {
    const bool crit = pick(4) == 0;
    fmt::format_to(std::back_inserter(out_), ",{},{},-1,{},0,0,{},{},nil,nil,{}", amount, amount * 9 / 10, school,
                   pick(8) ? 0 : amount / 5, crit ? "1" : "nil", aoe ? "AOE" : "ST");
  }

  void begin(std::string_view event) {
    stamp();
    out_ += event;
    out_ += ',';
  }
  void end() { out_ += '\n'; }

  Unit& random_player() { return players_[pick(players_.size())]; }

  void zone_change(const RaidZone& z) {
    line("ZONE_CHANGE,{},\"{}\",16", z.instance_id, z.name);
    // The old enemies stay behind. trash() and encounter() refill the list before they call
    // combat_step, which needs at least one enemy to pick from.
    mobs_.clear();
  }

  Unit make_mob(std::string_view name, uint32_t npc, bool boss) {
    Unit m;
    m.guid = fmt::format("Creature-0-3891-2657-12345-{}-{:010X}", npc, rng_() & 0xFFFFFFFFFFull);
    m.name = std::string(name);
    m.flags = boss ? 0x10a48 : 0xa48;
    m.max_hp = m.hp = boss ? 1'500'000'000 : 40'000'000;
    m.level = boss ? 83 : 82;
    m.power_type = 0;
    return m;
  }

  // One step of fighting: players and pets against `mobs_`, the enemies back.
  void combat_step(const Spell& enemy_ability) {
    advance(static_cast<int64_t>(pick(max_step_ms_)));
    const std::size_t pi = pick(players_.size());
    Unit& p = players_[pi];
    const Role& role = *role_of_[pi];
    Unit& mob = mobs_[pick(mobs_.size())];
    // One draw from 0 to 99 picks the event, and each threshold less the one before it is that
    // event's share in percent: 24 for direct damage, 36 - 24 = 12 for periodic damage, 8 for
    // swings. Changing one threshold also changes the share of the next branch.
    const uint64_t r = pick(100);
    if (r < 24) {
      const Spell& s = role.damage[pick(role.damage.size())];
      begin("SPELL_DAMAGE");
      unit(p), out_ += ',', unit(mob), spell(s), advanced(mob);
      damage_suffix(20'000 + static_cast<int64_t>(pick(400'000)), s.school, pick(5) == 0);
      end();
    } else if (r < 36) {
      const Spell& s = role.damage[0];
      begin("SPELL_PERIODIC_DAMAGE");
      unit(p), out_ += ',', unit(mob), spell(s), advanced(mob);
      damage_suffix(5'000 + static_cast<int64_t>(pick(60'000)), s.school, false);
      end();
    } else if (r < 44) {
      const bool by_pet = !pets_.empty() && pick(3) == 0;
      Unit& src = by_pet ? pets_[pick(pets_.size())] : p;
      begin("SWING_DAMAGE");
      // A swing carries the attacker's advanced block. About half of the swings are followed by a
      // landed record with the target's block and a damage amount drawn anew, so the two amounts
      // are not meant to match.
      unit(src), out_ += ',', unit(mob), advanced(src);
      damage_suffix(10'000 + static_cast<int64_t>(pick(90'000)), 1, false);
      end();
      if (pick(2)) {
        begin("SWING_DAMAGE_LANDED");
        unit(src), out_ += ',', unit(mob), advanced(mob);
        damage_suffix(10'000 + static_cast<int64_t>(pick(90'000)), 1, false);
        end();
      }
    } else if (r < 54) {
      Unit& healer = healer_or(p, role);
      // healer_or returns an element of players_, so its distance from the first element is its
      // index in role_of_ as well.
      const Role& hr = *role_of_[&healer - players_.data()];
      // A player without heals gets here through the one-in-four case of healer_or and heals with
      // Leech.
      const Spell& s = hr.heals.empty() ? Spell{143924, "Leech", 0x1} : hr.heals[pick(hr.heals.size())];
      Unit& target = random_player();
      const int64_t amount = 10'000 + static_cast<int64_t>(pick(300'000));
      const int64_t over = pick(3) ? 0 : static_cast<int64_t>(pick(static_cast<uint64_t>(amount)));
      begin(pick(3) ? "SPELL_HEAL" : "SPELL_PERIODIC_HEAL");
      unit(healer), out_ += ',', unit(target), spell(s), advanced(target);
      fmt::format_to(std::back_inserter(out_), ",{},{},{},0,{}", amount, amount, over, pick(5) ? "nil" : "1");
      end();
    } else if (r < 66) {
      Unit& target = random_player();
      const Spell& s = pick(2) ? role.buff : role.damage[0];
      static constexpr std::string_view kAura[] = {"SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED", "SPELL_AURA_REFRESH",
                                                   "SPELL_AURA_APPLIED_DOSE"};
      const std::string_view kind = kAura[pick(4)];
      begin(kind);
      // The id decides both the target and the closing word: the role's buff goes to a player as
      // BUFF, the damage spell to an enemy as DEBUFF.
      if (s.id == role.buff.id)
        unit(p), out_ += ',', unit(target);
      else
        unit(p), out_ += ',', unit(mob);
      spell(s);
      out_ += s.id == role.buff.id ? ",BUFF" : ",DEBUFF";
      if (kind == "SPELL_AURA_APPLIED_DOSE") fmt::format_to(std::back_inserter(out_), ",{}", 2 + pick(8));
      end();
    } else if (r < 76) {
      // The condition groups as (no heals or pick(2)), so a role without heals always casts a
      // damage spell and skips the draw.
      const Spell& s = role.heals.empty() || pick(2) ? role.damage[pick(role.damage.size())] : role.heals[0];
      begin("SPELL_CAST_SUCCESS");
      unit(p), out_ += ',', unit(mob), spell(s), advanced(p);
      end();
    } else if (r < 80) {
      const Spell& s = role.damage.back();
      begin("SPELL_CAST_START");
      unit(p), out_ += ',', nobody(), spell(s);
      end();
    } else if (r < 84) {
      begin(pick(2) ? "SPELL_ENERGIZE" : "SPELL_PERIODIC_ENERGIZE");
      unit(p), out_ += ',', unit(p), spell(role.damage[0]), advanced(p);
      fmt::format_to(std::back_inserter(out_), ",{}.0000,0.0000,{},{}", pick(20), p.power_type, p.max_power);
      end();
    } else if (r < 93) {
      // The enemies hit back, now and then into a shield.
      Unit& target = random_player();
      const int64_t amount = 50'000 + static_cast<int64_t>(pick(900'000));
      if (pick(4) == 0) {
        Unit& priest = players_[3];
        begin("SPELL_ABSORBED");
        unit(mob), out_ += ',', unit(target), spell(enemy_ability);
        out_ += ',', unit(priest);
        fmt::format_to(std::back_inserter(out_), ",17,\"Power Word: Shield\",0x2,{},{},nil", amount, amount + 20'000);
      } else {
        begin("SPELL_DAMAGE");
        unit(mob), out_ += ',', unit(target), spell(enemy_ability), advanced(target);
        damage_suffix(amount, enemy_ability.school, true);
      }
      end();
    } else if (r < 96) {
      const bool by_spell = pick(2) != 0;
      begin(by_spell ? "SPELL_MISSED" : "SWING_MISSED");
      unit(mob), out_ += ',', unit(random_player());
      if (by_spell) spell(enemy_ability);
      const uint64_t miss = pick(3);
      if (miss == 0)
        fmt::format_to(std::back_inserter(out_), ",ABSORB,nil,{},{},nil", pick(90'000), 100'000);
      else
        out_ += miss == 1 ? ",DODGE,nil" : ",PARRY,nil";
      end();
    } else if (r < 97) {
      begin("SPELL_INTERRUPT");
      unit(p), out_ += ',', unit(mob);
      fmt::format_to(std::back_inserter(out_), ",2139,\"Counterspell\",0x40,{},\"{}\",0x{:x}", enemy_ability.id,
                     enemy_ability.name, enemy_ability.school);
      end();
    } else if (r < 98) {
      Unit& target = random_player();
      begin("SPELL_DISPEL");
      unit(p), out_ += ',', unit(target);
      fmt::format_to(std::back_inserter(out_), ",527,\"Purify\",0x2,{},\"{}\",0x{:x},DEBUFF", enemy_ability.id,
                     enemy_ability.name, enemy_ability.school);
      end();
    } else if (r < 99) {
      // A guardian for a few seconds.
      const uint64_t id = rng_() & 0xFFFFFFFFFFull;
      // The guardian gets no Unit and joins neither pets_ nor mobs_, so its fields are written by
      // hand and it takes no part in later steps.
      begin("SPELL_SUMMON");
      unit(p), out_ += ',';
      fmt::format_to(std::back_inserter(out_), "Creature-0-3891-2657-12345-{}-{:010X},\"{}\",0xa28,0x0", 103822, id,
                     "Treant");
      spell({102693, "Grove Guardians", 0x8});
      end();
    } else {
      Unit& victim = random_player();
      if (pick(4) == 0) {
        begin("UNIT_DIED");
        nobody(), out_ += ',', unit(victim);
        out_ += ",0";
        end();
        // Back to full, so the player goes on fighting in later records as if revived.
        victim.hp = victim.max_hp;
      } else {
        Unit& mob2 = mobs_[pick(mobs_.size())];
        begin("SPELL_CAST_SUCCESS");
        unit(mob2), out_ += ',', unit(victim), spell(enemy_ability), advanced(mob2);
        end();
      }
    }
  }

  Unit& healer_or(Unit& p, const Role& role) {
    if (!role.heals.empty() || pick(4) == 0) return p;
    // The priests, druids and shamans: roles 3, 4 and 8, and the same again ten players on.
    static constexpr std::size_t kHealers[] = {3, 4, 8, 13, 14, 18};
    return players_[kHealers[pick(std::size(kHealers))]];
  }

  void trash(const RaidZone& z, std::size_t bytes) {
    mobs_.clear();
    const std::size_t pack = 2 + pick(5);
    for (std::size_t i = 0; i < pack; ++i) mobs_.push_back(make_mob(z.trash[pick(z.trash.size())], 220'000 + pick(500), false));
    // A pack lasts 20 to 60 seconds of log time unless the size is reached first; its 2 to 6
    // enemies are reported dead in either case.
    const int64_t until = now_ms_ + 20'000 + static_cast<int64_t>(pick(40'000));
    const Spell hit{1217000 + static_cast<uint32_t>(pick(50)), "Venomous Bite", 0x8};
    while (now_ms_ < until && out_.size() < bytes) combat_step(hit);
    for (const Unit& m : mobs_) {
      begin("UNIT_DIED");
      nobody(), out_ += ',', unit(m);
      out_ += ",0";
      end();
    }
  }

  void combatant_info(const Unit& p, std::size_t index) {
    begin("COMBATANT_INFO");
    fmt::format_to(std::back_inserter(out_), "{},{},", p.guid, index % 2);
    for (int i = 0; i < 24; ++i) fmt::format_to(std::back_inserter(out_), "{},", 100 + pick(90'000));
    fmt::format_to(std::back_inserter(out_), "{},[", 62 + index * 7);
    for (int i = 0; i < 60; ++i)
      fmt::format_to(std::back_inserter(out_), "{}({},{},{})", i ? "," : "", 80000 + i * 13, 100000 + i * 17, 1 + pick(2));
    out_ += "],(0,197268,408557,215982),[";
    for (int slot = 1; slot <= 18; ++slot) {
      if (slot > 1) out_ += ',';
      if (slot == 4 || slot == 18) {
        out_ += "(0,0,(),(),())";
        continue;
      }
      const bool enchanted = slot == 5 || slot == 7 || slot == 8 || slot == 9 || slot == 11 || slot == 12 || slot == 16;
      fmt::format_to(std::back_inserter(out_), "({},{},({}),({},{},{}),({}))", 212000 + slot * 31 + pick(20), 636 + pick(24),
                     enchanted ? fmt::format("{},0,0", 7330 + slot) : std::string(), 10800 + pick(400), 1600 + pick(40),
                     10520, pick(3) ? "" : "213743,636");
    }
    // Pairs of a player's guid and a buff's id: 21562 belongs to the priest at 3, 6673 to the
    // warrior at 5, and 1459 is credited to a random player.
    fmt::format_to(std::back_inserter(out_), "],[{},1459,{},21562,{},6673],{},{},{},3", players_[pick(players_.size())].guid,
                   players_[3].guid, players_[5].guid, pick(1000), pick(100), pick(2000));
    end();
  }

  void encounter(const RaidZone& z, const Boss& b, bool kill, std::size_t bytes) {
    line("ENCOUNTER_START,{},\"{}\",16,20,{}", b.encounter_id, b.name, z.instance_id);
    for (std::size_t i = 0; i < players_.size(); ++i) combatant_info(players_[i], i);
    // The trash has to go first, or enemies already reported dead would fight on in the pull.
    mobs_.clear();
    mobs_.push_back(make_mob(b.name, b.npc, true));
    mobs_.push_back(make_mob("Volatile Spawn", b.npc + 11, false));
    const int64_t start = now_ms_;
    const int64_t length = kill ? 240'000 + static_cast<int64_t>(pick(120'000)) : 60'000 + static_cast<int64_t>(pick(120'000));
    while (now_ms_ < start + length && out_.size() < bytes) combat_step(b.ability);
    // A pull cut short by the size gets no end record, so pull_ends does not report it.
    if (out_.size() >= bytes) return;
    line("ENCOUNTER_END,{},\"{}\",16,20,{},{}", b.encounter_id, b.name, kill ? 1 : 0, now_ms_ - start);
  }

  std::string& out_;
  std::mt19937_64 rng_;
  uint64_t max_step_ms_;
  int64_t now_ms_ = 0;
  int64_t stamp_secs_ = -1;
  std::string stamp_;
  std::vector<Unit> players_;
  std::vector<const Role*> role_of_;
  std::vector<Unit> pets_;
  std::vector<std::size_t> pet_owner_;
  std::vector<Unit> mobs_;
};

}  // namespace

std::string generate_raid_log(std::size_t bytes, uint64_t seed, uint64_t max_step_ms) {
  std::string out;
  // The slack of 64 KiB gives room for records that run past `bytes`, which can include the twenty
  // combatant records of a pull, as no size test comes between them. Outgrowing it would only cost
  // a reallocation.
  out.reserve(bytes + (1 << 16));
  Generator(out, seed, max_step_ms).run(bytes);
  return out;
}

std::vector<std::size_t> pull_ends(std::string_view log) {
  std::vector<std::size_t> ends;
  for (auto at = log.find("ENCOUNTER_END"); at != log.npos; at = log.find("ENCOUNTER_END", at + 1)) {
    const auto line_end = log.find('\n', at);
    // The offset lies just past the line feed, so the text before it is whole lines: for
    // "ENCOUNTER_END,1" and a line feed at the start of a log it is 16. A last line without a line
    // feed ends at the log's size.
    ends.push_back(line_end == log.npos ? log.size() : line_end + 1);
  }
  return ends;
}

}  // namespace kv::testing
