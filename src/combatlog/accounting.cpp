// The accounting rules applied to decoded events: per-player figures and targets while a boss
// encounter is open, the trash segment outside encounters in an instance, and at all times the
// buffs each group player carries.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "combatlog/decode.hpp"
#include "combatlog/parser.hpp"

namespace kv {

namespace {

// Turns one decoded combat log event at a time into changes of the parser's state: the open
// encounter's players and targets, the trash segment, or the buff sets in `auras`. account_event
// switches on the event's kind; damage_amounts and heal_amounts read the figures from the suffix
// fields, and resolve_actor settles which player gets the credit. Events have to come in log
// order, because swings, casts, feigned deaths and remembered hits are judged against what earlier
// events of the same player left behind. Sums of time and amounts go through saturating helpers.
bool is_group_player(uint32_t flags) { return is_group_player_flags(flags); }
// The text "nil" counts as no name, so it becomes neither a pet nor the source of a hit.
bool is_named(std::string_view name) { return !name.empty() && name != "nil"; }

// Damage done uses `effective`, damage taken uses `amount`. A hit of 1000 with overkill 300 gives
// effective 700; with a logged overkill of -1, `overkill` is 0 and effective stays 1000.
struct DamageAmounts {
  int64_t amount = 0;                 // as logged, overkill included
  std::optional<int64_t> raw_overkill;  // as logged, when it reads
  int64_t overkill = 0;               // the part above 0
  int64_t effective = 0;              // amount less overkill, never below 0
};

// The number of suffix fields of an event.
std::size_t suffix_count(const DecodedEvent& ev, const EventFields& f) {
  // The comparison comes first because the sizes are unsigned: a suffix start past the last field
  // would otherwise wrap to a huge count.
  return f.size() > ev.suffix_start ? f.size() - ev.suffix_start : 0;
}

// An amount that does not read counts as 0, and an overkill that is absent or does not read counts
// as none, so a short line still yields usable figures.
DamageAmounts damage_amounts(const DecodedEvent& ev, const EventFields& f) {
  const std::size_t s = ev.suffix_start;
  const std::size_t r = suffix_count(ev, f);
  DamageAmounts d;
  d.amount = f.integer(s).value_or(0);
  // The current layout writes a base amount before the overkill and the school after it; the
  // older one has the overkill right after the amount.
  std::optional<std::size_t> field;
  // The value three places after the amount tells the layouts apart. With ten or more fields,
  // 1000,950,200,4 has 4 within 1 to 127, so the overkill is 200, at s + 2; 1000,200,4,0 has 0
  // there, so it is 200 again, but at s + 1. With a single field no overkill is looked for.
  if (r >= 10) {
    const auto school = f.integer(s + 3);
    field = school && *school >= 1 && *school <= 127 ? s + 2 : s + 1;
  } else if (r >= 2) {
    field = s + 1;
  }
  if (field) d.raw_overkill = f.integer(*field);
  d.overkill = d.raw_overkill && *d.raw_overkill > 0 ? *d.raw_overkill : 0;
  // Overkill above the amount must not subtract from totals: 100 less 150 gives 0, not -50.
  d.effective = std::max<int64_t>(sat_sub(d.amount, d.overkill), 0);
  return d;
}

struct HealAmounts {
  int64_t overheal = 0;
  int64_t effective = 0;
};

// The number of fields alone picks the overheal's place: five or more put it at s + 2, two to four
// at s + 1. So 500,500,200,0,nil and 500,200,0,nil both give overheal 200 and effective 300.
HealAmounts heal_amounts(const DecodedEvent& ev, const EventFields& f) {
  const std::size_t s = ev.suffix_start;
  const std::size_t r = suffix_count(ev, f);
  const int64_t amount = f.integer(s).value_or(0);
  std::optional<int64_t> over;
  if (r > 4)
    over = f.integer(s + 2);
  else if (r >= 2)
    over = f.integer(s + 1);
  HealAmounts h;
  h.overheal = over && *over > 0 ? *over : 0;
  h.effective = std::max<int64_t>(sat_sub(amount, h.overheal), 0);
  return h;
}

// `out` = `text`, keeping the room of a text it held.
void set_text(std::optional<std::string>& out, std::optional<std::string_view> text) {
  if (!text)
    out.reset();
  else if (out)
    out->assign(*text);
  else
    out.emplace(*text);
}

// Finds the player's row or makes one, looking first so that a known player costs no new strings.
// The name is both the key and a field of the row.
TrashPlayerSummary& trash_player(TrashSegment& seg, std::string_view name) {
  if (auto it = seg.players.find(name); it != seg.players.end()) return it->second;
  TrashPlayerSummary p;
  p.name = std::string(name);
  return seg.players.emplace(std::string(name), std::move(p)).first->second;
}

}  // namespace

void CombatLogParser::account_event(const DecodedEvent& ev, const EventFields& f) {
  const int64_t now = ev.local_ms;
  // Fighting outside encounters counts only in instances: a zone with a difficulty.
  const bool trash_zone = !encounter && zone && zone->difficulty_id && *zone->difficulty_id != 0;

  switch (ev.kind) {
    case EventKind::Damage: {
      const DamageAmounts d = damage_amounts(ev, f);
      const auto credit = resolve_actor(ev.source_guid, ev.source_name, ev.source_flags, ev.owner_hint);
      // Hits on friendly units earn no credit, but the damage-taken part below still sees them.
      if (credit && (ev.dest_flags & kUnitFriendlyOrAffiliated) == 0) {
        if (encounter) {
          // Targets are keyed by name, so units sharing a name share one total, and the first one
          // hit supplies the NPC id.
          auto target = encounter->targets.find(ev.dest_name);
          if (target == encounter->targets.end())
            target = encounter->targets.emplace(std::string(ev.dest_name), DamageTarget{npc_id_from_guid(ev.dest_guid), 0})
                         .first;
          add_to(target->second.damage, d.effective);

          PullPlayer& p = pull_player_entry(encounter->players, credit->name);
          p.touch(now);
          add_to(p.damage, d.effective);
          if (ev.dest_name == encounter->name) add_to(p.boss_damage, d.effective);
          // A pet's hit adds to its owner's damage but never reaches the swing and periodic
          // branches, so it does not count as the owner's own activity.
          if (credit->via_pet) {
            // Looked up first: emplace would build a node for every hit of a known pet.
            if (is_named(ev.source_name) && p.pets.size() < kMaxPetsFromDamage &&
                p.pets.find(std::string(ev.source_name)) == p.pets.end())
              p.pets.emplace(ev.source_name);
          } else if (ev.event_name.starts_with("SWING")) {
            // Melee keeps a player active through the gaps between swings.
            if (p.last_swing_ms && sat_sub(now, *p.last_swing_ms) < 3601) p.push_active_interval(*p.last_swing_ms, now);
            // Set after the comparison, ready for the next swing. Swings at 10000 and 13600 ms are
            // joined into one active interval; a second one at 13601 leaves a gap.
            p.last_swing_ms = now;
          } else if (ev.event_name.starts_with("SPELL_PERIODIC") && ev.spell_id) {
            p.note_periodic_tick(*ev.spell_id, now);
          }
        } else if (trash_zone) {
          // Only credited damage opens the segment, and each such hit moves its end. Heals, casts
          // and deaths count once it is open.
          if (!trash.started) {
            trash.started = true;
            trash.start_local_ms = now;
            trash.start_utc_ms = ev.utc_ms;
          }
          trash.last_local_ms = now;
          trash.last_utc_ms = ev.utc_ms;
          add_to(trash_player(trash, credit->name).damage, d.effective);
          add_to(trash.total_damage, d.effective);
        }
      }
      // Does not depend on `credit`: a hit by an enemy, or by a source nobody can be credited for,
      // still counts as taken.
      if (encounter && is_group_player(ev.dest_flags)) {
        PullPlayer& p = pull_player_entry(encounter->players, ev.dest_name);
        p.touch(now);
        if (p.guid.empty()) p.guid = std::string(ev.dest_guid);
        add_to(p.damage_taken, d.amount);
        if (ev.spell_id && data.avoidable.contains(*ev.spell_id)) add_to(p.avoidable_taken, d.amount);
        // Without a spell id, melee goes under 1 and other damage under 0. The first event under a
        // key sets its label.
        const uint32_t key = ev.spell_id ? *ev.spell_id : ev.event_name.starts_with("SWING") ? 1 : 0;
        auto taken = p.taken_by_ability.find(key);
        if (taken == p.taken_by_ability.end())
          taken = p.taken_by_ability.emplace(key, AbilityTaken{ability_label(ev.spell_name, ev.event_name), 0, 0}).first;
        add_to(taken->second.amount, d.amount);
        bump(taken->second.hits);

        // Once five hits are remembered, the oldest gives its texts' room to the new one.
        Hit hit;
        if (p.last_hits.size() >= kMaxLastHits) {
          hit = std::move(p.last_hits.front());
          p.last_hits.erase(p.last_hits.begin());
        }
        // A reused hit still holds the oldest one's values, so each field is written again, with
        // none where this event has nothing. The time is in seconds from the encounter's start:
        // 12340 ms is passed on as 12.34.
        hit.t = to_tenths(static_cast<double>(sat_sub(now, encounter->start_local_ms)) / 1000);
        set_text(hit.source, is_named(ev.source_name) ? std::optional<std::string_view>(ev.source_name) : std::nullopt);
        hit.spell_id = ev.spell_id;
        set_text(hit.spell, ev.spell_name);
        hit.amount = d.amount;
        hit.overkill = d.raw_overkill && *d.raw_overkill > 0 ? d.raw_overkill : std::nullopt;
        p.remember_hit(std::move(hit));
      }
      break;
    }

    case EventKind::Heal: {
      const auto credit = resolve_actor(ev.source_guid, ev.source_name, ev.source_flags, ev.owner_hint);
      if (!credit) break;
      const HealAmounts h = heal_amounts(ev, f);
      if (encounter) {
        PullPlayer& p = pull_player_entry(encounter->players, credit->name);
        p.touch(now);
        add_to(p.healing, h.effective);
        add_to(p.overheal, h.overheal);
        if (ev.event_name.starts_with("SPELL_PERIODIC") && ev.spell_id && !credit->via_pet)
          p.note_periodic_tick(*ev.spell_id, now);
      } else if (trash_zone && trash.started) {
        // Healing neither starts a segment nor moves its end.
        add_to(trash_player(trash, credit->name).healing, h.effective);
      }
      break;
    }

    case EventKind::Absorbed: {
      // A melee hit writes no spell before the absorber; a spell hit writes three fields.
      const std::size_t w = is_unit_guid(f.get(8)) ? 0 : 3;
      // The absorber's GUID, name and flags stand at 8, 9 and 10 after a melee hit and the amount
      // at 15; after a spell hit they stand at 11, 12, 13 and 18.
      const auto credit = resolve_actor(f.get(8 + w), f.get(9 + w), f.flags(10 + w), std::nullopt);
      if (!credit || !encounter) break;
      PullPlayer& p = pull_player_entry(encounter->players, credit->name);
      p.touch(now);
      if (const auto amount = f.integer(15 + w); amount && *amount > 0) add_to(p.absorbs, *amount);
      break;
    }

    case EventKind::CastStart: {
      if (!encounter || !is_group_player(ev.source_flags)) break;
      PullPlayer& p = pull_player_entry(encounter->players, ev.source_name);
      p.touch(now);
      if (ev.spell_id)
        p.pending_cast = PendingCast{*ev.spell_id, now};
      else
        p.pending_cast.reset();
      break;
    }

    case EventKind::CastSuccess: {
      if (!is_group_player(ev.source_flags)) break;
      if (!encounter) {
        if (trash_zone && trash.started) bump(trash_player(trash, ev.source_name).casts);
        break;
      }
      PullPlayer& p = pull_player_entry(encounter->players, ev.source_name);
      p.touch(now);
      if (p.guid.empty()) p.guid = std::string(ev.source_guid);
      bump(p.casts);
      // Read by the Death case: after a feign at 5000 ms, a death up to 6500 is skipped and one at
      // 6501 counts.
      if (ev.spell_id && *ev.spell_id == data.feign_death_spell) p.feign_death_ms = now;
      // A cast counts as activity from its start, when the start of the same spell was seen lately.
      int64_t start = now;
      if (p.pending_cast && ev.spell_id && p.pending_cast->spell_id == *ev.spell_id &&
          sat_sub(now, p.pending_cast->ms) < 10001)
        start = p.pending_cast->ms;
      // Dropped whether it matched or not, so one start never serves two casts.
      p.pending_cast.reset();
      // At least 1500 ms from the start. A cast begun at 20000 and done at 22500 covers just that
      // span; one with no known start at 22500 covers 22500 to 24000.
      p.push_active_interval(start, std::max(sat_add(start, 1500), now));
      if (ev.spell_id) p.last_cast_ms[*ev.spell_id] = now;
      if (auto name = consumable_name_for_spell(ev.spell_id, data.consumables)) {
        auto it = p.consumables.find(*name);
        if (it == p.consumables.end()) it = p.consumables.emplace(std::move(*name), 0).first;
        bump(it->second);
      }
      break;
    }

    case EventKind::Interrupt:
    case EventKind::Dispel: {
      const auto credit = resolve_actor(ev.source_guid, ev.source_name, ev.source_flags, std::nullopt);
      if (!credit || !encounter) break;
      PullPlayer& p = pull_player_entry(encounter->players, credit->name);
      p.touch(now);
      bump(ev.kind == EventKind::Interrupt ? p.interrupts : p.dispels);
      break;
    }

    case EventKind::AuraApplied:
    case EventKind::AuraRemoved: {
      if (!is_group_player(ev.dest_flags) || !ev.spell_id) break;
      // A missing aura type is taken as a buff; any other type, such as a debuff, is left out.
      const std::string_view type = f.get(ev.suffix_start);
      if (!type.empty() && type != "BUFF") break;
      // Called before the set changes, as on death, so at that moment `auras` still holds the
      // buffs from before this event.
      note_aura_change(ev.dest_name);
      if (ev.kind == EventKind::AuraApplied) {
        auto it = auras.find(ev.dest_name);
        if (it == auras.end()) it = auras.emplace(std::string(ev.dest_name), std::set<uint32_t>{}).first;
        // At the limit new buffs are not added, while removals still work and make room again.
        if (it->second.size() < kMaxBuffsPerPlayer) it->second.insert(*ev.spell_id);
      } else if (auto it = auras.find(ev.dest_name); it != auras.end()) {
        it->second.erase(*ev.spell_id);
      }
      break;
    }

    case EventKind::Summon: {
      // Pets learnt here are not held to kMaxPetsFromDamage, which bounds only names learnt from
      // damage.
      if (!encounter || !is_group_player(ev.source_flags) || ev.dest_guid.empty()) break;
      std::set<std::string>& pets = pull_player_entry(encounter->players, ev.source_name).pets;
      if (pets.find(std::string(ev.dest_name)) == pets.end()) pets.emplace(ev.dest_name);
      break;
    }

    case EventKind::Death: {
      if (!is_group_player(ev.dest_flags)) break;
      // Buffs are cleared in and out of encounters, since they are tracked at all times.
      if (auto it = auras.find(ev.dest_name); it != auras.end()) {
        note_aura_change(ev.dest_name);
        it->second.clear();
      }
      if (encounter) {
        PullPlayer& p = pull_player_entry(encounter->players, ev.dest_name);
        // Feigning death right before is no death.
        if (p.feign_death_ms && sat_sub(now, *p.feign_death_ms) < 1501) break;
        p.touch(now);
        p.deaths.push_back(DeathRecord::from_last_hit(sat_sub(now, encounter->start_local_ms), p.last_hits));
        // Cleared only after the record is built from them, so a second death in the same pull
        // shows only the hits that followed the first.
        p.last_hits.clear();
      } else if (trash_zone && trash.started) {
        bump(trash_player(trash, ev.dest_name).deaths);
      }
      break;
    }

    case EventKind::Missed:
    case EventKind::Ignored:
    case EventKind::Unrecognised:
      break;
  }
}

}  // namespace kv
