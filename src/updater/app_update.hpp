#pragma once
// Replacing the installed app bundle with a downloaded one. The package is unpacked in the update
// work folder and checked there four ways (it unpacks, its code signature verifies, it is signed by
// the running app's team, it passes its own self-test) before anything in the install location is
// touched; then the installed bundle is moved aside, the new one put in its place and started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

inline constexpr std::string_view kUnpackFailedText = "could not unpack the update";
inline constexpr std::string_view kSignatureFailedText = "the update's code signature does not verify";
inline constexpr std::string_view kOtherDeveloperText = "the update is not signed by the same developer";
inline constexpr std::string_view kPutInPlaceFailedText = "cannot put the update in place";

// The names inside the work folder.
inline constexpr std::string_view kUpdateZipName = "update.zip";
inline constexpr std::string_view kUnpackedName = "unpacked";
inline constexpr std::string_view kOldBundleName = "old.app";

// How long the new copy's self-test may take before it is ended and the update refused.
inline constexpr std::chrono::seconds kSelfTestTimeLimit{60};
// What one package may unpack to: entries, and bytes of all files together. The package itself
// is at most 256 MiB; a bomb stops here.
inline constexpr std::uint64_t kMaxAppPackageEntries = 65536;
inline constexpr std::uint64_t kMaxAppUnpackedBytes = std::uint64_t{1} << 30;

struct AppUpdateOptions {
  std::chrono::milliseconds self_test_limit = kSelfTestTimeLimit;
};

// Installs the package (the bytes of the app zip) whose app is `expected_version`. Success means
// the new copy has been started with "--updated-from 1.4.1" and the caller must end the process;
// an error leaves the running app's bundle as it was (or put back). The work folder is gone
// afterwards either way, unless it is the only place left holding the old bundle.
Outcome install_app_update(std::string_view package, std::string_view expected_version,
                           const AppUpdateOptions& options = {});

// The signing team's identifier of a bundle as the code-signing tool reports it; none when the
// tool cannot be started, reports none, or reports "not set".
std::optional<std::string> codesign_team_identifier(const std::filesystem::path& bundle);

// The last line of a process's output without its line break; none when there is no line.
std::optional<std::string> process_output_text(std::string_view output);

std::string update_spawn_error_text(std::string_view error);
std::string move_aside_error_text(std::string_view error);
std::string self_test_failed_text(std::string_view last_line);
// The self-test's text when the new copy did not answer in time.
std::string self_test_timed_out_text(std::chrono::milliseconds limit);

// Unpacks a zip held in memory into `into` (created): no entry may leave it; folders and files,
// permission bits kept without set-id bits; and links, kept as links only when their target is
// relative and, followed through the package's other links, stays inside the bundle (the entry's
// top folder) all the way. Nothing may lie below a link. Errors describe the first fault.
Outcome unpack_app_package(std::string_view package, const std::filesystem::path& into);

// Tests: called once the installed bundle has been moved aside (or found absent) and before the
// new one is put in place, so a test can make the next steps fail. Process-wide; empty to stop.
struct AppUpdatePaths {
  std::filesystem::path fresh, aside, target;
};
void set_app_update_observer(std::function<void(const AppUpdatePaths&)> observer);

}  // namespace kv
