// Header, zone, encounter and combatant lines. Until their handlers are written these lines only
// pass through the line path.
#include "combatlog/parser.hpp"

namespace kv {

void CombatLogParser::on_log_header(const EventFields&, int64_t, int64_t) {}
void CombatLogParser::on_zone_change(const EventFields&, int64_t, int64_t) {}
void CombatLogParser::on_encounter_start(const EventFields&, int64_t, int64_t) {}
void CombatLogParser::on_encounter_end(const EventFields&, int64_t, int64_t) {}
void CombatLogParser::on_combatant_info(const EventFields&, int64_t, int64_t) {}

}  // namespace kv
