#pragma once
#include <memory>

#include "app/app_state.hpp"

namespace kv {

// The process entry: reads the command line, answers one-shot commands or runs the app.
int program_main(int argc, char** argv);

// The body of the "engine" thread: runs the engine until it stops, then ends the process with 0.
void engine_thread_body(std::shared_ptr<AppState> state, CommandChannel::Receiver commands);

}  // namespace kv
