#pragma once
// What the parser adds up for each player while a boss encounter is open: damage, healing,
// absorbs, casts, deaths with the hits before them, consumables, damage taken per ability and
// activity. Every list is bounded so that memory per player stays small however long the
// encounter, and every sum saturates instead of overflowing on hostile input.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "combatlog/text_map.hpp"
#include "core/saturating.hpp"

namespace kv {

inline constexpr std::size_t kMaxActiveIntervals = 20000;
inline constexpr std::size_t kMaxLastHits = 5;
inline constexpr std::size_t kMaxPetsFromDamage = 8;
inline constexpr std::size_t kMaxBuffsPerPlayer = 96;

// x rounded to one decimal, halves away from zero; 0 for a value that is not finite.
double to_tenths(double x);

// Counts and sums that stop at the ends of their range.
inline void bump(int32_t& count) {
  if (count < std::numeric_limits<int32_t>::max()) ++count;
}
inline void bump(uint32_t& count) {
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}
inline void add_to(int64_t& sum, int64_t amount) { sum = sat_add(sum, amount); }

// A hit taken by a group player during an encounter.
struct Hit {
  double t = 0;  // seconds since the encounter's start, in tenths
  std::optional<std::string> source;
  std::optional<uint32_t> spell_id;
  std::optional<std::string> spell;
  int64_t amount = 0;  // overkill included
  std::optional<int64_t> overkill;
  bool operator==(const Hit&) const = default;
};

struct DeathRecord {
  double t = 0;  // seconds since the encounter's start, in tenths
  std::optional<Hit> killing_blow;
  std::vector<Hit> last_hits;  // oldest first
  bool operator==(const DeathRecord&) const = default;

  // The record of a death `death_ms` milliseconds into the encounter, from the hits remembered
  // until then: those at most 10 s older, and the newest of them as the killing blow when it is
  // at most 5 s older.
  static DeathRecord from_last_hit(int64_t death_ms, const std::vector<Hit>& remembered);
};

// The remembered hits at most 10 s older than a death `death_ms` milliseconds into the
// encounter, oldest first: each call gives the next, or none at the end. A hit's time is kept in
// tenths, so the distance is measured exactly in milliseconds rather than in floating point.
class HitsWithin10s {
 public:
  HitsWithin10s(int64_t death_ms, const std::vector<Hit>& hits) : death_ms_(death_ms), hits_(hits) {}
  const Hit* next();

 private:
  int64_t death_ms_;
  const std::vector<Hit>& hits_;
  std::size_t i_ = 0;
};
inline const Hit* hits_within_10s_next(HitsWithin10s& it) { return it.next(); }

// How many milliseconds a hit lies before a moment `ms` into the encounter (saturating).
int64_t ms_since_hit(int64_t ms, const Hit& hit);

// Damage a player took from one ability.
struct AbilityTaken {
  std::string label;
  int64_t amount = 0;
  int32_t hits = 0;
  bool operator==(const AbilityTaken&) const = default;
};

struct PendingCast {
  uint32_t spell_id = 0;
  int64_t ms = 0;
  bool operator==(const PendingCast&) const = default;
};

// One player's accumulators in one encounter. A new one has every counter 0, every list and map
// empty and every optional value absent.
struct PullPlayer {
  std::optional<PendingCast> pending_cast;
  std::optional<int64_t> last_swing_ms;
  std::vector<std::pair<int64_t, int64_t>> active_intervals;
  std::unordered_map<uint32_t, int64_t> last_tick_ms;
  std::unordered_map<uint32_t, int64_t> last_cast_ms;
  std::optional<int64_t> first_seen_ms;
  int64_t last_seen_ms = 0;
  std::optional<int64_t> feign_death_ms;
  std::string guid;
  std::vector<DeathRecord> deaths;
  std::vector<Hit> last_hits;  // oldest first, at most kMaxLastHits
  std::unordered_map<uint32_t, AbilityTaken> taken_by_ability;
  std::set<std::string> pets;
  int64_t damage = 0;
  int64_t boss_damage = 0;
  int64_t healing = 0;
  int64_t overheal = 0;
  int64_t absorbs = 0;
  int64_t damage_taken = 0;
  int64_t avoidable_taken = 0;
  std::map<std::string, uint32_t> consumables;
  int32_t casts = 0;
  int32_t interrupts = 0;
  int32_t dispels = 0;

  // Marks the player as seen at `now`.
  void touch(int64_t now) {
    if (!first_seen_ms) first_seen_ms = now;
    if (now > last_seen_ms) last_seen_ms = now;
  }
  // Nothing for an empty or reversed interval, or once the bound is reached.
  void push_active_interval(int64_t start, int64_t end);
  // A periodic tick of `spell` at `now` extends activity when it follows the spell's previous
  // tick or cast closely.
  void note_periodic_tick(uint32_t spell, int64_t now);
  // Remembers a hit taken, dropping the oldest beyond the bound.
  void remember_hit(Hit hit);
};

// Damage the group did to one unit outside it.
struct DamageTarget {
  std::optional<uint32_t> npc_id;
  int64_t damage = 0;
  bool operator==(const DamageTarget&) const = default;
};

// The player of that name, created empty when missing (creating does not count as seeing).
PullPlayer& pull_player_entry(TextMap<PullPlayer>& players, std::string_view name);

// The consumable name of a spell cast, when the spell is one.
std::optional<std::string> consumable_name_for_spell(std::optional<uint32_t> spell_id,
                                                     const std::unordered_map<uint32_t, std::string>& consumables);

}  // namespace kv
