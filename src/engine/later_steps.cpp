// Steps of the pass and commands whose work is not built yet. Each is called where the pass
// and the commands will call it, and does nothing meanwhile.
#include "engine/engine.hpp"

namespace kv {

void install_addons_now(EngineContext&) {}

void queue_levelling_documents(EngineContext&, const Settings&, int64_t) {}

Result<std::string> send_talent_plans_to_game(EngineContext&) { return fail("talent plans are not available yet"); }

void automatic_update_check(EngineContext&, const Settings&, const RunningClients&, int64_t) {}

}  // namespace kv
