#include "tray/tray.hpp"

#include <iostream>
#include <string>
#include <thread>

#include "core/thread.hpp"
#include "app/app_state.hpp"
#include "platform/platform.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

// The headless stand-in for the menu: reads lines from standard input until it ends.
void read_menu_commands(std::shared_ptr<AppState> state) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") {
      state->quit.store(true);
      state->send_command(EngineCommand::of(EngineCommand::Kind::Quit));
      return;
    }
  }
}

}  // namespace

void run_tray(std::shared_ptr<AppState> state) {
  (void)spawn_named_thread("tray-input", 256 * 1024, [state] { read_menu_commands(state); });
  for (;;) {
    if (state->quit.load()) {
      log_line(kInfo, "quitting");
      platform::current().end_process(0);
    }
    std::this_thread::sleep_for(kTrayWake);
  }
}

}  // namespace kv
