#include "main/instance.hpp"

#include <fmt/core.h>

#include <system_error>
#include <thread>

#include "core/constants.hpp"
#include "core/poll.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"

namespace kv {

namespace fs = std::filesystem;

int report_no_lock(const HomeLock::Attempt& attempt) {
  const std::string text = home_lock_failure_text(attempt);
  fmt::print(stderr, "{}\n", text);
  log_line(kError, text);
  // A start from the Finder has no terminal: without the dialog it would end without a word.
  show_ok_dialog(text);
  return kNoLockExitStatus;
}

int report_already_running() {
  fmt::print(stderr, "{}\n", kAlreadyRunningText);
  show_ok_dialog(kAlreadyRunningText);
  return kAlreadyRunningExitStatus;
}

std::string canonical_lower_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  return unicode_lower(utf8_lossy(resolved.native()));
}

bool same_path(const fs::path& a, const fs::path& b) { return canonical_lower_path(a) == canonical_lower_path(b); }

bool self_install_wanted(const std::vector<std::string>& args) {
  auto& p = platform::current();
  if (!p.own_executable()) return false;
  const auto bundle = enclosing_app_bundle();
  if (!bundle) return false;
  const fs::path folder = bundle->parent_path();
  if (same_path(folder, p.locations().system_applications) || same_path(folder, user_applications_folder()))
    return false;
  return !args_contain(args, "--run-here");
}

bool post_link_to_installed_copy(const std::string& link, const std::optional<std::string>& old_token,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  // The new copy needs a moment to take the lock and start its control server; until then the
  // post finds no control.json, or the old one of the copy that was asked to quit.
  const Json body{{"args", Json::array({link})}};
  return poll_until(limit, pause, [&] {
    const auto address = read_control_address();
    if (!address || (old_token && address->token == *old_token)) return false;
    return post_to_running_instance("/api/forward", body) == InstanceReply::Answered;
  });
}

namespace {

int install_failed(std::string_view text) {
  log_line(kError, fmt::format("install failed: {}", text));
  show_ok_dialog(fmt::format("Korvane could not be installed: {}", text));
  return 1;
}

}  // namespace

int self_install(const StartArgs& start, HomeInstance& instance) {
  auto& plat = platform::current();

  // Without a home folder the copy would land where the installed copy does not count as
  // installed, and would install itself again at every start.
  if (!platform::home_folder()) {
    instance.release();
    return install_failed(kNoHomeFolderText);
  }

  const bool quiet = args_contain(start.args, "--quiet");
  const Settings settings = load_settings();
  const auto installed_executable = app_executable_path();
  const bool installed_before = installed_executable && path_exists(*installed_executable);

  // The copy that runs from the bundle about to be replaced goes first; the installed copy
  // would otherwise wait for it, and hand it what it is given. One that does not go in time is
  // asked again by the installed copy.
  if (instance.stop_running_copy() == CopyStopped::StillRuns)
    log_line(kWarn, "the running Korvane did not quit before the install");
  // The new copy takes the lock.
  instance.release();

  const auto source = enclosing_app_bundle();
  if (!source) return install_failed(kNoBundleText);
  // None only without a home folder: refused as above.
  const auto place = app_bundle_install_path();
  if (!place) return install_failed(kNoHomeFolderText);
  const fs::path& target = *place;
  if (auto made = ensure_dir(target.parent_path()); !made) return install_failed(made.error());
  if (auto placed = put_app_bundle_in_place(*source, target); !placed) return install_failed(placed.error());

  plat.register_app(target);
  const fs::path executable = target / kBundleExecutable;
  set_start_at_login(settings.autostart ? std::optional<fs::path>(executable) : std::nullopt);
  log_line(kInfo, fmt::format("installed {} at {}", kAppVersion, utf8_lossy(executable.native())));

  const bool setup_seen = quiet || (installed_before && settings.setup_done);
  std::optional<std::string> old_token;
  if (auto before = read_control_address()) old_token = std::move(before->token);
  if (auto relaunched = relaunch_app(executable, {setup_seen ? "--installed" : "--setup"}); !relaunched)
    return install_failed(relaunched.error());

  if (start.link && !post_link_to_installed_copy(*start.link, old_token)) {
    fmt::print(stderr, "{}\n", kLinkNotHandedText);
    log_line(kWarn, kLinkNotHandedText);
    show_ok_dialog(kLinkNotHandedText);
    return kAlreadyRunningExitStatus;
  }
  return 0;
}

}  // namespace kv
