#pragma once
// The companion addons the app can install: the two built into the program (a JSON list and
// their zip archives under assets/addons) and newer ones an update downloaded into <home>/addons.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "release/manifest.hpp"

namespace kv {

// One installable addon package: its description and the whole zip archive.
struct AddonPackage {
  AddonSpec spec;
  std::string bytes;
};

// The built-in packages whose archives match their listed SHA-256, in list order. A list that
// does not read gives none; an archive that does not match is logged and skipped.
std::vector<AddonPackage> builtin_addon_packages();

// One package per addon name: the built-in ones first, then names found only in the cache; a
// cached package replaces a held one only when its version is newer. Reads everything again.
std::vector<AddonPackage> available_addon_packages();

// Keeps a downloaded package in the cache: archive first, then its description, after removing
// every earlier file of that addon name.
Outcome store_addon_package(const AddonSpec& spec, std::string_view bytes);

// <home>/addons; not created.
std::filesystem::path addon_cache_dir();

// "{name} {version}" per package, in order.
std::vector<std::string> addon_package_lines(const std::vector<AddonPackage>& packages);

// Whether the settings switch the named addon on; addons the app does not know by name are on.
bool addon_enabled_in_settings(bool install_kv_stats, bool install_kv_speed, std::string_view name);

// True when version a is newer than b ("1.10" is newer than "1.9"; "v1.0" equals "1").
bool version_is_newer(std::string_view a, std::string_view b);
std::vector<uint64_t> parse_version_components(std::string_view version);

}  // namespace kv

namespace kv {

// One compiled-in archive, found by its file name.
struct BuiltinAddonZip {
  std::string_view file;
  std::string_view bytes;
};
// The compiled-in list text and archives.
std::string_view builtin_addon_list_text();
std::vector<BuiltinAddonZip> builtin_addon_zips();

// The steps above on given inputs, so other lists, archives and caches can be tried.
std::vector<AddonPackage> builtin_addon_packages_from(std::string_view list_text,
                                                      const std::vector<BuiltinAddonZip>& zips);
std::vector<AddonPackage> available_addon_packages_from(std::vector<AddonPackage> builtin,
                                                        const std::filesystem::path& cache_dir);
Outcome store_addon_package_in(const std::filesystem::path& cache_dir, const AddonSpec& spec,
                               std::string_view bytes);

// The built-in list's reader, and the cached description's: the addon-spec record rules.
Result<std::vector<AddonSpec>> parse_builtin_addon_list(std::string_view text);
Result<AddonSpec> parse_addon_description(std::string_view bytes);
// The description as stored beside a cached archive: pretty JSON, no final newline.
std::string addon_description_text(const AddonSpec& spec);

}  // namespace kv
