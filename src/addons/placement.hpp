#pragma once
// Putting one addon package into an installation's AddOns folder: unpacked into a staging folder
// beside its destination, checked there as the game would see it, and swapped in by renames, so
// a failure leaves the AddOns folder as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "addons/packages.hpp"
#include "core/result.hpp"

namespace kv {

// What one package may hold: entries of the archive, and unpacked bytes of all entries together.
inline constexpr std::uint64_t kMaxAddonPackageEntries = 4096;
inline constexpr std::uint64_t kMaxAddonUnpackedBytes = std::uint64_t{64} * 1024 * 1024;
// Entries are copied in pieces of this size.
inline constexpr std::size_t kAddonCopyPiece = 8192;

inline constexpr std::string_view kStagingPrefix = ".kv-staging-";
inline constexpr std::string_view kOldPrefix = ".kv-old-";

// Whether a stored entry name, read as "/"-separated components, stays inside the folder it is
// unpacked into: no zero byte, no leading "/", and no ".." climbing above the top.
bool zip_entry_stays_inside(std::string_view name);

// Places the package's archive as <addons>/<name>, replacing what was there. On any failure the
// previous folder (or link) is back under its name and no staging or old folder remains.
Outcome place_addon_package(const std::filesystem::path& addons, const AddonPackage& package);

// The folder as the game sees it: listed under exactly this name (letter case included) in its
// parent, holding "<name>.toc" with a "## Interface:" line, and every file the TOC names readable.
Outcome verify_addon_folder(const std::filesystem::path& folder, std::string_view name);

// Folders 0755, everything else 0644, down the whole tree; failures are passed over. Symbolic
// links are neither changed nor followed: what a link points to is not this tree's.
void normalize_permissions_recursive(const std::filesystem::path& path);

// Tests: called at points of a placement where a racing program or a failing disk could strike,
// so a test can make the next step fail. Process-wide; empty to stop.
enum class PlacementPoint : std::uint8_t {
  BeforeMoveAside,  // the new folder verified in staging; the target untouched
  MovedAside,       // the previous folder (if any) under the old name
  PutInPlace,       // the new folder renamed to the target, not yet verified there
};
struct PlacementPaths {
  std::filesystem::path staging, old, target;
};
void set_placement_observer(std::function<void(PlacementPoint, const PlacementPaths&)> observer);

}  // namespace kv
