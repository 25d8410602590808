// Steps of the pass and commands whose work is not built yet. Each is called where the pass
// and the commands will call it, and does nothing meanwhile.
#include "engine/engine.hpp"

namespace kv {

void handle_link(EngineContext&, std::string_view) {}

}  // namespace kv
