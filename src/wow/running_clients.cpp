/*
 * Places running game clients in known installations by comparing path texts. Executables that
 * look like a game client are picked from the process list, then compared by prefix with the
 * client folders and, only when none fits, with the roots. Both sides go through display_path, and
 * runs_in_install looks up the same text, so a change to one side must be made to the others.
 */
#include "wow/running_clients.hpp"

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kv {

bool RunningClients::runs_in_install(const std::filesystem::path& client_folder) const {
  return unknown_client || installs.contains(display_path(client_folder));
}

bool is_game_client_executable(std::string_view path) {
  if (path.find(".app/Contents/MacOS/") == std::string_view::npos) return false;
  std::string name = ascii_lower(path.substr(path.rfind('/') + 1));
  // What follows the last '/' can still be a Windows path: "c:\games\wow.exe" becomes "wow.exe".
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  // Must come before the name tests, since "world of warcraft launcher" would pass the last one.
  for (std::string_view helper : {"voiceproxy", "launcher", "error", "battle.net"})
    if (name.find(helper) != std::string::npos) return false;
  if (name.starts_with("wow") && name.size() > 3 && name.ends_with(".exe")) return true;
  return name.starts_with("world of warcraft");
}

RunningClients running_game_clients(const std::vector<WowClient>& installs) {
  RunningClients result;
  std::vector<std::string> clients;
  for (const auto& p : platform::current().list_processes()) {
    if (p.pid <= 0) continue;
    const std::string path = utf8_lossy(p.executable.native());
    if (is_game_client_executable(path)) clients.push_back(path);
  }
  result.any_running = !clients.empty();
  if (clients.empty()) return result;

  std::vector<std::string> folders, roots;
  for (const WowClient& c : installs) {
    folders.push_back(display_path(c.folder));
    roots.push_back(display_path(c.root));
  }
  for (const std::string& client : clients) {
    const std::string text = display_path(client);
    bool matched = false;
    for (const std::string& folder : folders)
      if (text.starts_with(folder)) {
        result.installs.insert(folder);
        matched = true;
      }
    if (matched) continue;
    for (const std::string& root : roots)
      if (text.starts_with(root)) {
        result.unknown_client = true;
        break;
      }
  }
  return result;
}

}  // namespace kv
