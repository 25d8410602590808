/*
 * Plain data without logic, mostly texts already worded for display. One Status holds a row for
 * each game install, and the engine's steps edit it in place through the app's update_status.
 */
#pragma once
// The engine's status snapshot, shown by the tray and the control page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct ClientRow {
  std::string folder, dir, root, flavor, flavor_source;
  bool running = false;
  bool ignored = false;
  std::optional<std::map<std::string, std::string>> addons;
};

struct Status {
  std::string app_version;
  std::string phase;
  std::string detail;
  bool paired = false;
  std::optional<std::string> whoami_name;
  bool game_running = false;
  uint64_t queued = 0;
  uint64_t sent_this_run = 0;
  std::optional<std::string> last_upload;
  // Several writers share this one slot and the latest wins; the status step puts a state-save
  // error over it while that lasts.
  std::optional<std::string> last_error;
  std::vector<std::string> rejected;
  std::vector<std::string> notes;
  std::vector<ClientRow> clients;
  std::optional<std::string> busy;
  std::optional<std::string> key_id;
  std::optional<int64_t> next_update_check;
  std::optional<std::string> last_update_check;
};

}  // namespace kv
