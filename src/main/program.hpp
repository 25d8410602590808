#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "app/app_state.hpp"

namespace kv {

// The process entry: reads the command line, answers one-shot commands or runs the app.
int program_main(int argc, char** argv);

// How the process ends when its engine failed (EX_SOFTWARE of sysexits: an internal fault).
inline constexpr int kEngineFailedStatus = 70;

// The body of the "engine" thread: runs the engine until it stops, then ends the process with 0.
// When the engine fails (an exception out of run_engine, or a context that cannot be built) it
// logs ERROR, saves the state when there is one and ends the process with kEngineFailedStatus.
// `clock` as for EngineContext.
void engine_thread_body(std::shared_ptr<AppState> state, CommandChannel::Receiver commands,
                        std::function<int64_t()> clock = {});

}  // namespace kv
