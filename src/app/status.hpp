#pragma once
// The engine's report to the user, shown by the tray and the control page. The engine thread is
// its only writer; everyone else reads a copy taken under the status lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/whoami.hpp"

namespace kv {

// One game installation as the control page lists it.
struct ClientRow {
  std::string folder;         // the client folder's own name
  std::string dir;            // the client folder's path as text
  std::string root;           // the installation root's path as text
  std::string flavor;         // "forever", "classic_era" or "other"
  std::string flavor_source;  // how the flavour was decided
  bool running = false;
  bool ignored = false;
  // Both companion addons by name: the installed version, none when it cannot be read.
  std::map<std::string, std::optional<std::string>> addons;
  bool operator==(const ClientRow&) const = default;
};

// Fields in the order the control page shows them.
struct Status {
  std::string version;
  std::string phase;
  std::string detail;
  bool paired = false;
  std::optional<WhoAmI> whoami;
  bool wow_running = false;
  uint64_t queued = 0;
  uint32_t sent_this_run = 0;
  std::optional<std::string> last_upload_at;
  std::optional<std::string> last_error;
  std::vector<std::string> rejected;  // the newest 10, oldest first
  std::vector<std::string> notes;
  std::vector<ClientRow> clients;
  std::optional<std::string> busy;
  std::optional<std::string> key_id;
  std::optional<std::string> auto_next;
  std::optional<std::string> auto_last;
  bool operator==(const Status&) const = default;
};

}  // namespace kv
