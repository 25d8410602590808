#pragma once
// The game's installations on this computer: root folders holding client folders such as
// "_retail_" or "_classic_era_", each with its flavour.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace kv {

enum class Flavor { Forever, ClassicEra };

std::optional<Flavor> flavor_from_word(std::string_view word);
std::string_view flavor_word(Flavor f);

struct WowClient {
  std::filesystem::path root;    // as reached from a candidate, not resolved
  std::filesystem::path folder;  // root joined with name
  std::string name;
  std::string flavor_source;
  bool ignored = false;
  std::optional<Flavor> flavor;  // none: a client the app does not use
  bool operator==(const WowClient&) const = default;
};

inline constexpr std::size_t kProductDbReadLimit = 8388608;

std::vector<WowClient> discover_wow_clients(const Settings& settings);
// The existing <folder>/WTF/Account/<account>/SavedVariables/<addon>.lua files, accounts by name.
std::vector<std::filesystem::path> saved_variables_files(const std::filesystem::path& client_folder,
                                                         std::string_view addon);
// The existing <folder>/WTF/Account/<account>/<realm>/<character>/SavedVariables/<addon>.lua
// files: the per-character saved data, accounts, realms and characters by name. An account's
// own SavedVariables folder is no realm.
std::vector<std::filesystem::path> character_saved_variables_files(const std::filesystem::path& client_folder,
                                                                   std::string_view addon);
// The stats addon's saved files of a client folder: each account's VI-Divav.lua, or, when no
// account has one, each account's Korvane.lua, the name older versions of the addon save under.
std::vector<std::filesystem::path> stats_saved_variables_files(const std::filesystem::path& client_folder);
// The installations whose saved data and combat logs the app reads: `forever` clients the user
// has not set to be ignored, in their order.
std::vector<WowClient> stats_installations(const std::vector<WowClient>& installs);
// The stats addon's saved files of all those installations, in their order: what the app reads
// the stats addon's data from.
std::vector<std::filesystem::path> stats_saved_files(const std::vector<WowClient>& installs);
bool is_flavor_folder_name(std::string_view name);
// The text under which two paths count as the same folder: canonical when it resolves, else as
// given; Unicode lower-cased.
std::string display_path(const std::filesystem::path& path);

// Paths of installations named in the launcher's database bytes.
std::vector<std::string> product_db_paths(std::string_view bytes);
// Closes one run of printable bytes, adding the path it names, if any; empties the run.
void flush_product_db_run(std::string& run, std::vector<std::string>& paths);

}  // namespace kv
