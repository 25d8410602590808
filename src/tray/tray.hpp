#pragma once
#include <chrono>
#include <memory>

namespace kv {

class AppState;

inline constexpr std::chrono::seconds kTrayWake{2};

// Runs the status-bar loop on the main thread for the rest of the process; never returns.
// Without a menu bar the loop is headless: it wakes every 2 s and ends the process with status 0
// once the quit flag is set. A line "quit" on standard input stands for the menu's Quit item.
[[noreturn]] void run_tray(std::shared_ptr<AppState> state);

}  // namespace kv
