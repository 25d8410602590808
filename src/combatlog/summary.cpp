// Closing encounters and trash segments into summaries: the per-player figures, rates and
// activity of a pull, its targets, and the players of a trash fight.
#include <algorithm>
#include <utility>

#include "combatlog/parser.hpp"

namespace kv {

namespace {

// Both an empty name and the text nil count as no name. close_encounter skips players without one
// before adding up, so their damage and healing are missing from the group totals as well.
bool is_named(std::string_view name) { return !name.empty() && name != "nil"; }

// The slots whose items are expected to carry an enchantment.
bool is_enchantable_slot(uint8_t slot) {
  switch (slot) {
    case 1: case 3: case 5: case 7: case 8: case 9: case 10: case 15: case 16: case 17:
      return true;
    default:
      return false;
  }
}

// Items without a known level enter neither the sum nor the count: levels 480, 486 and one unknown
// give 966 / 2 = 483. With nothing to count the result is none, not 0.
std::optional<double> mean_item_level(const std::vector<GearItem>& gear) {
  // The shirt (4) and the tabard (19) say nothing about a player's gear.
  double sum = 0;
  std::size_t count = 0;
  for (const GearItem& g : gear)
    if (g.slot != 4 && g.slot != 19 && g.ilvl) {
      sum += *g.ilvl;
      ++count;
    }
  if (count == 0) return std::nullopt;
  return to_tenths(sum / static_cast<double>(count));
}

// A time before the start gives 0 rather than a negative number; 3500 against a start of 1000
// gives 2.5.
double seconds_since(int64_t ms, int64_t start) {
  return to_tenths(std::max(static_cast<double>(sat_sub(ms, start)) / 1000, 0.0));
}

}  // namespace

// Sweeps the sorted intervals with one open run, which grows while the next interval starts at or
// before its end. With the window 1000 to 10000, the intervals 0-3000, 2000-5000, 5000-6000 and
// 9000-12000 become the runs 1000-6000 and 9000-10000, in total 6000; a cap of 5500 would return
// 5500.
int64_t active_ms_within(std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t from, int64_t to, int64_t cap) {
  std::sort(intervals.begin(), intervals.end());
  int64_t total = 0;
  bool open = false;
  int64_t run_start = 0, run_end = 0;
  // The pair is a copy, so clipping leaves the caller's intervals as they were, apart from their
  // order. Raising starts to the window's beginning keeps them ascending, which the merging relies
  // on.
  for (auto [a, b] : intervals) {
    a = std::max(a, from);
    b = std::min(b, to);
    // Drops intervals of no length and those wholly outside the window.
    if (a >= b) continue;
    if (open && a <= run_end) {
      run_end = std::max(run_end, b);
      continue;
    }
    if (open) total = sat_add(total, sat_sub(run_end, run_start));
    open = true;
    run_start = a;
    run_end = b;
  }
  // The loop adds a run only when a gap follows it, so the last one is added here.
  if (open) total = sat_add(total, sat_sub(run_end, run_start));
  return std::min(total, cap);
}

// Works in two time scales: local times measure the fight and the players' activity, UTC times
// only fill the start and end of the summary. The encounter is taken by value because its players
// and texts are emptied into the result.
PullSummary CombatLogParser::close_encounter(Encounter enc, int64_t end_local_ms, int64_t end_utc_ms, uint8_t outcome,
                                             std::optional<int64_t> fight_ms) {
  const int64_t start = enc.start_local_ms;
  const int64_t elapsed = std::max<int64_t>(sat_sub(end_local_ms, start), 0);
  // A given fight length wins over the time between the two log lines. At least 1 ms, as the rates
  // below divide by it.
  const int64_t duration_ms = std::max<int64_t>(fight_ms.value_or(elapsed), 1);
  const double duration_s = static_cast<double>(duration_ms) / 1000;
  const double duration_min = duration_s / 60;
  // Covers the longer of the two lengths: with 62000 ms elapsed and a fight length of 60000,
  // activity in the last two seconds still counts, while the cap passed below holds the sum to
  // 60000 and the percentage to 100.
  const int64_t window_end = sat_add(start, std::max(elapsed, duration_ms));

  // Players known only from their combatant records still get a line. Taken in GUID order, so
  // that two GUIDs with one name always give the same result.
  {
    // Points at the keys inside enc.combatants, which stay in place because the loop below adds to
    // enc.players only.
    std::vector<const std::string*> guids;
    guids.reserve(enc.combatants.size());
    for (const auto& [guid, info] : enc.combatants) guids.push_back(&guid);
    std::sort(guids.begin(), guids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* guid : guids)
      if (const std::string* name = guid_name.find(*guid); name && !enc.players.contains(*name))
        enc.players.emplace(*name, PullPlayer{}).first->second.guid = *guid;
  }

  // The first GUID logged under each name, for players whose own events never showed theirs.
  TextMap<std::string_view> first_guid_of;
  // Built on the first need, since going through all known names is wasted when every player's
  // GUID was seen. The views in it point into guid_name, which must not change while they are
  // used.
  bool first_guid_built = false;
  const auto guid_for_name = [&](std::string_view name) -> std::optional<std::string_view> {
    if (!first_guid_built) {
      // try_emplace leaves an existing entry alone, so the earliest GUID in the map's order stays.
      for (const auto& [guid, n] : guid_name) first_guid_of.try_emplace(n, guid);
      first_guid_built = true;
    }
    auto it = first_guid_of.find(name);
    if (it == first_guid_of.end()) return std::nullopt;
    return it->second;
  };

  PullSummary::Pull pull;
  pull.players.reserve(enc.players.size());
  for (auto& [name, p] : enc.players) {
    if (!is_named(name)) continue;
    PlayerSummary s;
    s.name = name;

    std::optional<std::string_view> guid;
    if (!p.guid.empty())
      guid = p.guid;
    else
      guid = guid_for_name(name);
    // Stays null for a player without a combatant record, whose spec, talents, gear and item level
    // then remain unset.
    const CombatantInfo* info = nullptr;
    if (guid)
      if (auto it = enc.combatants.find(*guid); it != enc.combatants.end()) info = &it->second;

    if (info) {
      s.spec_id = info->spec_id;
      s.talents = info->talents;
      s.gear = info->gear;
      s.auras_at_pull = info->buffs;
    }
    if (auto it = enc.auras_at_pull.find(name); it != enc.auras_at_pull.end())
      s.auras_at_pull.insert(s.auras_at_pull.end(), it->second.begin(), it->second.end());
    // The record and the tracked auras can name the same buff, and std::unique drops only
    // neighbours, hence the sort first: 5, 3 joined with 3, 9 becomes 3, 5, 9.
    std::sort(s.auras_at_pull.begin(), s.auras_at_pull.end());
    s.auras_at_pull.erase(std::unique(s.auras_at_pull.begin(), s.auras_at_pull.end()), s.auras_at_pull.end());

    s.item_level = mean_item_level(s.gear);
    for (const GearItem& g : s.gear)
      if (is_enchantable_slot(g.slot) && !g.enchant) s.unenchanted_slots.push_back(g.slot);

    s.taken_by_ability.reserve(p.taken_by_ability.size());
    for (auto& [key, taken] : p.taken_by_ability)
      s.taken_by_ability.push_back({key, std::move(taken.label), taken.amount, taken.hits});
    // Ties go to the smaller key, so which abilities survive the cut does not depend on the order
    // of the map.
    std::sort(s.taken_by_ability.begin(), s.taken_by_ability.end(),
              [](const AbilityTakenSummary& a, const AbilityTakenSummary& b) {
                return a.amount != b.amount ? a.amount > b.amount : a.key < b.key;
              });
    // Guarded because resize would otherwise pad a shorter list with blank entries.
    if (s.taken_by_ability.size() > kMaxTakenAbilities) s.taken_by_ability.resize(kMaxTakenAbilities);

    for (const std::string& pet : p.pets)  // the set is in byte order already
      if (is_named(pet)) s.pets.push_back(pet);

    const int64_t active_ms = active_ms_within(p.active_intervals, start, window_end, duration_ms);

    s.damage = p.damage;
    s.boss_damage = p.boss_damage;
    s.healing = p.healing;
    s.overheal = p.overheal;
    s.absorbs = p.absorbs;
    s.damage_taken = p.damage_taken;
    s.avoidable_taken = p.avoidable_taken;
    s.casts = p.casts;
    s.interrupts = p.interrupts;
    s.dispels = p.dispels;
    s.deaths = std::move(p.deaths);
    s.consumables_used = std::move(p.consumables);

    // The rates use the exact duration, not the rounded one stored in the pull: 600400 damage in
    // 60.04 s is 10000 per second, while dividing by the stored 60.0 would give about 10006.7.
    s.dps = to_tenths(static_cast<double>(s.damage) / duration_s);
    s.hps = to_tenths(static_cast<double>(s.healing) / duration_s);
    s.apm = to_tenths(static_cast<double>(s.casts) / duration_min);
    s.active_s = to_tenths(static_cast<double>(active_ms) / 1000);
    s.active_pct = to_tenths(static_cast<double>(active_ms) * 100 / static_cast<double>(duration_ms));
    // A player known only from a combatant record was never seen acting and keeps 0, 0.
    if (p.first_seen_ms) s.seen_s = {seconds_since(*p.first_seen_ms, start), seconds_since(p.last_seen_ms, start)};

    pull.group_damage = sat_add(pull.group_damage, s.damage);
    pull.group_healing = sat_add(pull.group_healing, s.healing);
    pull.players.push_back(std::move(s));
  }
  std::sort(pull.players.begin(), pull.players.end(), [](const PlayerSummary& a, const PlayerSummary& b) {
    return a.damage != b.damage ? a.damage > b.damage : a.name < b.name;
  });

  pull.targets.reserve(enc.targets.size());
  for (auto& [name, t] : enc.targets) pull.targets.push_back({name, t.npc_id, t.damage});
  // Sorted before the cut, so the targets dropped are those with the least damage.
  std::sort(pull.targets.begin(), pull.targets.end(), [](const TargetSummary& a, const TargetSummary& b) {
    return a.damage_taken != b.damage_taken ? a.damage_taken > b.damage_taken : a.name < b.name;
  });
  if (pull.targets.size() > kMaxTargets) pull.targets.resize(kMaxTargets);

  pull.encounter = std::move(enc.name);
  pull.zone = std::move(enc.zone);
  // The encounter's own difficulty comes first; the zone's is used only when that is unset.
  pull.difficulty_id = enc.difficulty_id ? enc.difficulty_id : enc.zone_difficulty_id;
  pull.group_size = enc.group_size;
  pull.instance_id = enc.instance_id;
  pull.started_ms = enc.start_utc_ms;
  // Never earlier than the start. The distance between the two can differ from duration_s, which
  // follows a given fight length.
  pull.ended_ms = std::max(end_utc_ms, enc.start_utc_ms);
  pull.duration_s = to_tenths(duration_s);
  pull.encounter_id = enc.encounter_id;
  pull.outcome = outcome;
  return PullSummary{std::move(pull)};
}

void CombatLogParser::close_trash() {
  // Taken out and reset before the check, so a segment that yields no summary is cleared as well
  // and the next fight starts empty.
  TrashSegment seg = std::exchange(trash, TrashSegment{});
  if (!seg.started || seg.total_damage <= 0) return;
  PullSummary::Trash t;
  t.players.reserve(seg.players.size());
  for (auto& [name, p] : seg.players) t.players.push_back(std::move(p));
  std::sort(t.players.begin(), t.players.end(), [](const TrashPlayerSummary& a, const TrashPlayerSummary& b) {
    return a.damage != b.damage ? a.damage > b.damage : a.name < b.name;
  });
  // This is the parser's zone at the moment of closing, not one kept with the segment: the trash
  // has to be closed before a new zone is set, or the fight is filed under the wrong place.
  if (zone) {
    t.zone = zone->name;
    t.instance_id = zone->instance_id;
    t.difficulty_id = zone->difficulty_id;
  }
  t.started_ms = seg.start_utc_ms;
  t.ended_ms = seg.last_utc_ms;
  finished.push_back(PullSummary{std::move(t)});
}

}  // namespace kv
