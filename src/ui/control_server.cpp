#include "ui/control_server.hpp"

namespace kv {

// The control server is not built yet: start-up logs this and runs without it.
Result<std::string> start_control_server(AppState&) { return fail("not available yet"); }

}  // namespace kv
