#pragma once
#include "main/app_state.hpp"

namespace kv {

// The engine's loop on the "engine" thread; returns on Quit, a closed channel or the quit flag.
void run_engine(AppState& state, CommandChannel::Receiver& commands);

}  // namespace kv
