#include "engine/engine.hpp"

#include <chrono>

namespace kv {

// Until the work pass exists the loop only waits for commands and the quit flag.
void run_engine(AppState& state, CommandChannel::Receiver& commands) {
  using Status = CommandChannel::RecvStatus;
  while (!state.quit.load()) {
    EngineCommand command;
    const Status got = commands.recv_timeout(std::chrono::seconds(1), command);
    if (got == Status::Closed) return;
    if (got == Status::Value && command.kind == EngineCommand::Kind::Quit) return;
  }
}

}  // namespace kv
