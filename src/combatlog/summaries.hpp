#pragma once
// The summaries the parser hands on: one per closed boss encounter (a pull) and one per trash
// fight that did damage. All figures are computed once, when the encounter or the segment
// closes; only the keys and gear references are filled in later, by the document builder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "combatlog/accumulators.hpp"
#include "combatlog/encounter.hpp"

namespace kv {

// Damage a player took from one ability: the spell id (or 1 for melee, 0 for other hits without
// a spell), its label, the amount and the number of hits.
struct AbilityTakenSummary {
  uint32_t key = 0;
  std::string label;
  int64_t amount = 0;
  int32_t hits = 0;
  bool operator==(const AbilityTakenSummary&) const = default;
};

// One player of a pull.
struct PlayerSummary {
  std::string name;
  std::optional<uint32_t> spec_id;
  int64_t damage = 0;
  int64_t boss_damage = 0;
  double dps = 0;
  int64_t healing = 0;
  int64_t overheal = 0;
  double hps = 0;
  int64_t absorbs = 0;
  int64_t damage_taken = 0;
  int64_t avoidable_taken = 0;
  int32_t casts = 0;
  double apm = 0;
  double active_s = 0;
  double active_pct = 0;
  int32_t interrupts = 0;
  int32_t dispels = 0;
  std::vector<DeathRecord> deaths;
  std::map<std::string, uint32_t> consumables_used;
  std::vector<uint32_t> auras_at_pull;  // ascending, no repeats
  std::optional<double> item_level;
  std::vector<GearItem> gear;
  std::optional<std::string> gear_ref;
  std::vector<uint8_t> unenchanted_slots;
  std::optional<std::string> talents;
  std::vector<std::string> pets;                      // ascending
  std::vector<AbilityTakenSummary> taken_by_ability;  // at most 8, largest first
  std::pair<double, double> seen_s{0, 0};             // first and last seen, seconds since the start
  bool operator==(const PlayerSummary&) const = default;
};

// One damaged unit outside the group.
struct TargetSummary {
  std::string name;
  std::optional<uint32_t> npc_id;
  int64_t damage_taken = 0;
  bool operator==(const TargetSummary&) const = default;
};

inline constexpr std::size_t kMaxTargets = 10;
inline constexpr std::size_t kMaxTakenAbilities = 8;

struct PullSummary {
  // One boss attempt.
  struct Pull {
    std::string pull_key;  // filled by the document builder
    std::string encounter;
    std::vector<PlayerSummary> players;  // damage descending, then name
    std::vector<TargetSummary> targets;  // at most 10, damage descending, then name
    std::optional<std::string> zone;
    std::optional<uint32_t> difficulty_id;
    std::optional<uint32_t> group_size;
    std::optional<uint32_t> instance_id;
    int64_t started_ms = 0;  // UTC epoch milliseconds
    int64_t ended_ms = 0;
    double duration_s = 0;
    int64_t group_damage = 0;
    int64_t group_healing = 0;
    uint32_t encounter_id = 0;
    uint8_t outcome = 2;  // 0 wipe, 1 kill, 2 no end seen
    bool operator==(const Pull&) const = default;
  };
  // Fighting outside encounters.
  struct Trash {
    std::string trash_key;  // filled by the document builder
    std::vector<TrashPlayerSummary> players;  // damage descending, then name
    std::optional<std::string> zone;
    std::optional<uint32_t> instance_id;
    std::optional<uint32_t> difficulty_id;
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    bool operator==(const Trash&) const = default;
  };

  std::variant<Pull, Trash> value;

  bool is_pull() const { return std::holds_alternative<Pull>(value); }
  const Pull* pull() const { return std::get_if<Pull>(&value); }
  Pull* pull() { return std::get_if<Pull>(&value); }
  const Trash* trash() const { return std::get_if<Trash>(&value); }
  Trash* trash() { return std::get_if<Trash>(&value); }
  bool operator==(const PullSummary&) const = default;
};

// The active milliseconds of a set of intervals inside the window [from, to]: each clipped to the
// window, overlapping or touching ones merged, the total at most `cap`. Sorts `intervals`.
int64_t active_ms_within(std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t from, int64_t to, int64_t cap);

}  // namespace kv
