#pragma once
// What the parser holds while it reads a log beyond the header and the zone: the open boss
// encounter with its combatants, the trash segment outside encounters, and the summaries closed
// from them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/accumulators.hpp"
#include "combatlog/text_map.hpp"

namespace kv {

// One equipped item of a combatant-info line.
struct GearItem {
  uint8_t slot = 0;  // 1-based position in the gear list, skipped items included
  uint32_t item_id = 0;
  std::optional<uint32_t> ilvl;
  std::optional<uint32_t> enchant;
  std::vector<uint32_t> gems;
  bool operator==(const GearItem&) const = default;
};

// One combatant-info line: a player's spec, talents, gear and buffs at the pull.
struct CombatantInfo {
  std::optional<uint32_t> spec_id;
  std::optional<std::string> talents;
  std::vector<GearItem> gear;
  std::vector<uint32_t> buffs;
  bool operator==(const CombatantInfo&) const = default;
};

// The open boss encounter.
struct Encounter {
  uint32_t encounter_id = 0;
  std::string name;
  std::optional<std::string> zone;
  std::optional<uint32_t> instance_id;
  std::optional<uint32_t> zone_difficulty_id;
  std::optional<uint32_t> difficulty_id;
  std::optional<uint32_t> group_size;
  TextMap<PullPlayer> players;                      // player name -> accumulators
  TextMap<CombatantInfo> combatants;                // player GUID -> info
  TextMap<std::vector<uint32_t>> auras_at_pull;     // player name -> buff ids at the start line
  TextMap<DamageTarget> targets;                    // unit name -> damage the group did to it
  int64_t start_local_ms = 0;
  int64_t start_utc_ms = 0;
};

// One player's figures in a trash segment.
struct TrashPlayerSummary {
  std::string name;
  int64_t damage = 0;
  int64_t healing = 0;
  int32_t casts = 0;
  int32_t deaths = 0;
  bool operator==(const TrashPlayerSummary&) const = default;
};

// Fighting outside encounters since the last boundary.
struct TrashSegment {
  bool started = false;
  int64_t start_local_ms = 0;
  TextMap<TrashPlayerSummary> players;
  int64_t start_utc_ms = 0;
  int64_t last_local_ms = 0;
  int64_t last_utc_ms = 0;
  int64_t total_damage = 0;
};

}  // namespace kv

// The summaries closed from encounters and trash segments; they are built from the records above.
#include "combatlog/summaries.hpp"  // IWYU pragma: export
