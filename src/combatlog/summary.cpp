// Closing encounters and trash segments into summaries. Until the accumulators exist a closed
// encounter gives an empty summary and a trash segment none; the segment is reset either way.
#include "combatlog/parser.hpp"

namespace kv {

PullSummary CombatLogParser::close_encounter(Encounter, int64_t, int64_t, uint8_t, std::optional<int64_t>) {
  return PullSummary{};
}

void CombatLogParser::close_trash() { trash = TrashSegment{}; }

}  // namespace kv
