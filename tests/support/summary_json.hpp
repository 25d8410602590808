/*
 * Turns parsed pull and trash summaries into JSON trees through small free functions, one for each
 * kind of record. summaries_json walks the list and hands each element to summary_json, which
 * picks the pull or the trash shape and tags it with "kind". A pull's players go through
 * player_json, which nests deaths, hits and gear through the helpers above it. The functions share
 * no state and leave their input unchanged, so the result depends only on the summary passed in.
 */
#pragma once
// Pull and trash summaries as JSON, for comparing them with hand-written expectations and for
// readable failure output. Every field is written, absent values as null.
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "core/json.hpp"

namespace kv::testing {

// Tests whether a value is present, not whether it is truthy: an optional holding 0 or an empty
// text is written as that value, and only an empty optional becomes null.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

inline Json hit_json(const Hit& h) {
  return {{"t", h.t},
          {"source", opt_json(h.source)},
          {"spell_id", opt_json(h.spell_id)},
          {"spell", opt_json(h.spell)},
          {"amount", h.amount},
          {"overkill", opt_json(h.overkill)}};
}

// Keeps last_hits in the order the record holds them. The killing blow is written out in full as
// its own hit object, not as an index into last_hits.
inline Json death_json(const DeathRecord& d) {
  Json hits = Json::array();
  for (const Hit& h : d.last_hits) hits.push_back(hit_json(h));
  return {{"t", d.t}, {"killing_blow", d.killing_blow ? hit_json(*d.killing_blow) : Json(nullptr)}, {"last_hits", hits}};
}

inline Json gear_json(const GearItem& g) {
  return {{"slot", g.slot}, {"item_id", g.item_id}, {"ilvl", opt_json(g.ilvl)}, {"enchant", opt_json(g.enchant)},
          {"gems", g.gems}};
}

// The nested lists are built first because they need a conversion per element; the remaining
// fields go straight into the final object.
inline Json player_json(const PlayerSummary& p) {
  Json deaths = Json::array(), gear = Json::array(), taken = Json::array();
  for (const auto& d : p.deaths) deaths.push_back(death_json(d));
  for (const auto& g : p.gear) gear.push_back(gear_json(g));
  // Each row is positional to stay short: key, label, amount, hits. An expectation must list the
  // four values in that order.
  for (const auto& t : p.taken_by_ability) taken.push_back(Json::array({t.key, t.label, t.amount, t.hits}));
  // Starting from an explicit object makes a player without consumables compare as {} and not as
  // null.
  Json consumables = Json::object();
  for (const auto& [name, n] : p.consumables_used) consumables[name] = n;
  return {{"name", p.name},
          {"spec_id", opt_json(p.spec_id)},
          {"damage", p.damage},
          {"boss_damage", p.boss_damage},
          {"dps", p.dps},
          {"healing", p.healing},
          {"overheal", p.overheal},
          {"hps", p.hps},
          {"absorbs", p.absorbs},
          {"damage_taken", p.damage_taken},
          {"avoidable_taken", p.avoidable_taken},
          {"casts", p.casts},
          {"apm", p.apm},
          {"active_s", p.active_s},
          {"active_pct", p.active_pct},
          {"interrupts", p.interrupts},
          {"dispels", p.dispels},
          {"deaths", deaths},
          {"consumables_used", consumables},
          {"auras_at_pull", p.auras_at_pull},
          {"item_level", opt_json(p.item_level)},
          {"gear", gear},
          {"gear_ref", opt_json(p.gear_ref)},
          {"unenchanted_slots", p.unenchanted_slots},
          {"talents", opt_json(p.talents)},
          {"pets", p.pets},
          {"taken_by_ability", taken},
          {"seen_s", Json::array({p.seen_s.first, p.seen_s.second})}};
}

// Tries the pull side first; the two shapes share "kind", "players", "zone" and the start and end
// times, but their player entries differ.
inline Json summary_json(const PullSummary& s) {
  if (const auto* pull = s.pull()) {
    Json players = Json::array(), targets = Json::array();
    for (const auto& p : pull->players) players.push_back(player_json(p));
    for (const auto& t : pull->targets)
      targets.push_back({{"name", t.name}, {"npc_id", opt_json(t.npc_id)}, {"damage_taken", t.damage_taken}});
    return {{"kind", "pull"},
            {"pull_key", pull->pull_key},
            {"encounter", pull->encounter},
            {"players", players},
            {"targets", targets},
            {"zone", opt_json(pull->zone)},
            {"difficulty_id", opt_json(pull->difficulty_id)},
            {"group_size", opt_json(pull->group_size)},
            {"instance_id", opt_json(pull->instance_id)},
            {"started_ms", pull->started_ms},
            {"ended_ms", pull->ended_ms},
            {"duration_s", pull->duration_s},
            {"group_damage", pull->group_damage},
            {"group_healing", pull->group_healing},
            {"encounter_id", pull->encounter_id},
            {"outcome", pull->outcome}};
  }
  // Reached only when pull() gave nothing, and used without a further test: the summary must then
  // hold a trash part.
  const auto* trash = s.trash();
  // Trash players carry just these five fields, so player_json does not fit here. "deaths" is the
  // record's own value as it stands, while a pull's player has an array of death objects.
  Json players = Json::array();
  for (const auto& p : trash->players)
    players.push_back(
        {{"name", p.name}, {"damage", p.damage}, {"healing", p.healing}, {"casts", p.casts}, {"deaths", p.deaths}});
  return {{"kind", "trash"},
          {"trash_key", trash->trash_key},
          {"players", players},
          {"zone", opt_json(trash->zone)},
          {"instance_id", opt_json(trash->instance_id)},
          {"difficulty_id", opt_json(trash->difficulty_id)},
          {"started_ms", trash->started_ms},
          {"ended_ms", trash->ended_ms}};
}

// Keeps the order of the list, so a comparison is sensitive to it; an empty list gives [].
inline Json summaries_json(const std::vector<PullSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(summary_json(s));
  return out;
}

}  // namespace kv::testing
