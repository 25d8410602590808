#pragma once
// The installed-addons report: which versions of the two companion addons each game
// installation holds. The latest report is shared by every thread under its own lock; every
// upload envelope carries a copy, and the service is told when it changes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/json.hpp"
#include "wow/installations.hpp"

namespace kv {

void set_installed_addons_report(Json report);
std::optional<Json> installed_addons_report();
// Forgets the report (tests).
void clear_installed_addons_report();

// <client folder>/Interface/AddOns; touches nothing.
std::filesystem::path addons_folder(const std::filesystem::path& client_folder);
// The path as text, invalid UTF-8 replaced.
std::string path_to_string_lossy(const std::filesystem::path& path);

// The "## Version:" of the addon's TOC: "{name}.toc" first, then any other ".toc" of its folder
// by name. "unknown" when the first readable TOC has no version line; none when no TOC reads.
std::optional<std::string> read_installed_addon_version(const std::filesystem::path& client_folder,
                                                        std::string_view name);

// One row per installation that is not ignored and has a flavour, in the list's order:
// {"addons": {"VA-Dodov": version|null, "VI-Divav": version|null}, "flavor": word}.
Json installed_addons_rows(const std::vector<WowClient>& installs);

// POST /api/upload/installed with {"app": version, "installed": report}. Only 200, 201 and 204
// count as accepted.
ApiResult<void> send_installed_report(const ApiClient& api, std::string_view upload_key, const Json& report);

}  // namespace kv
