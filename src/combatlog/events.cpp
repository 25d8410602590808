// Combat events: decoding and crediting come with the event decoder; until then events are
// passed over.
#include "combatlog/parser.hpp"

namespace kv {

void CombatLogParser::handle_event(std::string_view, const EventFields&, int64_t, int64_t) {}

}  // namespace kv
