#pragma once
// Which installations have a game client running, from the process list.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wow/installations.hpp"

namespace kv {

struct RunningClients {
  std::set<std::string> installs;  // display_path texts of client folders with a client running
  bool any_running = false;
  bool unknown_client = false;  // a client inside a known root but in no known client folder

  // True for every installation when an unknown client runs.
  bool runs_in_install(const std::filesystem::path& client_folder) const;
};

// Whether an executable path is a game client's (inside an app bundle, not a helper program).
bool is_game_client_executable(std::string_view path);
RunningClients running_game_clients(const std::vector<WowClient>& installs);

}  // namespace kv
