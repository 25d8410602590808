#pragma once
// Keeps the companion addons present and current in every game installation: removes leftovers
// of interrupted installs and retired addons, removes switched-off addons, migrates the saved
// data of the addons a package replaces, and places each package that needs it. An installation
// whose game runs is left alone; what waits for its game to close is kept in the state.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "addons/packages.hpp"
#include "addons/placement.hpp"
#include "state/state.hpp"
#include "wow/installations.hpp"
#include "wow/running_clients.hpp"

namespace kv {

// The outcome of one pass, as texts for the log and the status.
struct InstallReport {
  std::vector<std::string> installed, removed, migrated, queued, errors;
};

// Folders of addons that came before the companions, removed wherever found.
inline constexpr std::string_view kRetiredAddonFolders[] = {"Korvane", "KorvaneSpeedrun"};

// One pass over the installations. Never fails as a whole: every problem is a text of the
// report. Only `pending_addon_updates` of the state changes.
InstallReport install_companion_addons(const std::vector<WowClient>& installs, const RunningClients& running,
                                       bool stats_on, bool speed_on, State& state,
                                       const std::vector<AddonPackage>& packages);

// Removes every ".kv-staging-" and ".kv-old-" entry of the installation's AddOns folder; a link
// is removed as a link. Failures are passed over.
void clean_staging_folders(const std::filesystem::path& client_folder);
// Removes the addon's folder when it is one (a link to a folder is removed as a link, what it
// points to is never touched); true only when it was a folder and is gone.
bool remove_addon_folder_if_present(const std::filesystem::path& client_folder, std::string_view name);

// Whether a package's flavour words name the installation's flavour. A word that names no
// flavour matches nothing, also not an installation the app does not use.
bool package_supports(const AddonSpec& spec, const WowClient& client);

// Copies a file to a target that does not exist yet: through a temporary sibling, put in place
// only while nothing is at the target, so an interrupted copy never leaves a part under the
// target's name and an existing target is never replaced. The error is the system's text.
Outcome copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The texts as a bracketed list, each in debug quotes, separated by ", " ("[]" when empty).
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace kv
