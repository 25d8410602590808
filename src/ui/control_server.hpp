#pragma once
#include <string>

#include "core/result.hpp"

namespace kv {

class AppState;

// Binds the control server on 127.0.0.1, writes control.json, stores the control-page address
// prefix in the app state and starts the "ui" thread.
Result<std::string> start_control_server(AppState& state);

}  // namespace kv
