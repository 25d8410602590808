#include "install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <system_error>

#include "addons/packages.hpp"
#include "core/home_gate.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "state/state.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"
#include "wow/installations.hpp"
#include "wow/running_clients.hpp"

namespace kv {

namespace fs = std::filesystem;

fs::path update_work_dir() { return app_home_dir() / "update"; }

namespace {

InstallReport run_after_install(bool first) {
  remove_tree(update_work_dir());

  const Settings settings = load_settings();
  State state = load_state();
  const std::vector<WowClient> installs = discover_wow_clients(settings);
  const RunningClients running = running_game_clients(installs);
  InstallReport report = install_companion_addons(installs, running, settings.install_kv_stats,
                                                  settings.install_kv_speed, state, available_addon_packages());

  state.installed_version = std::string(kAppVersion);
  // A failure is passed over: the engine, which starts next, runs the installer again at its first
  // pass and saves what it finds.
  (void)write_state_json_atomic(state_path(), state);

  log_line(kInfo, fmt::format("after install (first: {}): installed {}, removed {}, queued {}, errors {}", first,
                              quoted_list(report.installed), quoted_list(report.removed), quoted_list(report.queued),
                              quoted_list(report.errors)));
  return report;
}

}  // namespace

InstallReport after_install_or_update(bool first) {
  // Start-up goes on whatever happens here: the engine's own passes install what is missing.
  try {
    return run_after_install(first);
  } catch (const std::exception& e) {
    log_line(kError, fmt::format("after install failed: {}", e.what()));
  } catch (...) {
    log_line(kError, "after install failed");
  }
  return {};
}

std::optional<fs::path> app_bundle_around(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> enclosing_app_bundle() {
  auto exe = platform::current().own_executable();
  if (!exe) return std::nullopt;
  return app_bundle_around(*exe);
}

Outcome relaunch_app(const fs::path& executable, const std::vector<std::string>& args) {
  auto& p = platform::current();
  if (auto bundle = app_bundle_around(executable)) return p.launch_app(*bundle, executable, args);
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return p.spawn_detached(argv);
}

namespace {

// Whether a small file can be written in the folder; the file is removed again.
bool folder_takes_a_file(const fs::path& folder) {
  const fs::path probe = folder / fmt::format(".kv-write-test-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, "x", 1) == 1;
  const bool closed = ::close(fd) == 0;
  (void)::unlink(probe.c_str());
  return written && closed;
}

}  // namespace

fs::path user_applications_folder() {
  return platform::home_folder().value_or(fs::path()) / "Applications";
}

std::optional<fs::path> app_bundle_install_path() {
  auto& p = platform::current();
  const fs::path& system_folder = p.locations().system_applications;
  const fs::path in_system = system_folder / kAppBundleName;
  if (path_exists(in_system)) return in_system;
  // Never a shared folder such as /tmp in place of a missing home folder: every local user could
  // change the bundle there. Nor the relative folder: the updater would install into, and the
  // uninstall remove from, the working folder.
  const auto home = platform::home_folder();
  const std::optional<fs::path> in_user =
      home ? std::optional(user_applications_folder() / kAppBundleName) : std::nullopt;
  if (in_user && path_exists(*in_user)) return in_user;
  if (folder_takes_a_file(system_folder)) return in_system;
  return in_user;
}

std::optional<fs::path> app_executable_path() {
  auto bundle = app_bundle_install_path();
  if (!bundle) return std::nullopt;
  return *bundle / kBundleExecutable;
}

fs::path bundle_staging_path(const fs::path& target) { return fs::path(target).replace_extension("installing"); }
fs::path bundle_aside_path(const fs::path& target) { return fs::path(target).replace_extension("replaced"); }

Outcome put_app_bundle_in_place(const fs::path& source, const fs::path& target) {
  const fs::path staging = bundle_staging_path(target);
  const fs::path aside = bundle_aside_path(target);

  // An aside copy with nothing at the target is all that an interrupted swap left of the old
  // installation: it goes back first, so it is replaced (or kept) like any installed copy.
  if (something_at(aside) && !something_at(target)) (void)rename_file(aside, target);
  remove_tree(aside);

  // Left by an earlier attempt that did not finish; removed (a link as a link, never followed).
  remove_tree(staging);
  if (!platform::current().copy_tree(source, staging)) {
    remove_tree(staging);
    return fail(std::string(kCopyFailedText));
  }

  const bool replacing = something_at(target);
  if (replacing) {
    if (auto moved = rename_file(target, aside); !moved) {
      remove_tree(staging);
      return moved;
    }
  }
  if (auto placed = rename_file(staging, target); !placed) {
    if (replacing) (void)rename_file(aside, target);
    remove_tree(staging);
    return placed;
  }
  remove_tree(aside);
  return {};
}

}  // namespace kv
