// Removing everything the app put on the computer, and then the app itself.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "platform/platform.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"
#include "wow/installations.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Deletes the addon's saved-data files of one installation, account-wide first, then per
// character; the ".bak" copy beside each goes too, uncounted. Gives how many files went.
std::size_t delete_saved_data_files(const fs::path& client_folder, std::string_view addon) {
  std::vector<fs::path> files = saved_variables_files(client_folder, addon);
  for (fs::path& p : character_saved_variables_files(client_folder, addon)) files.push_back(std::move(p));
  const std::string backup = fmt::format("{}.lua.bak", addon);
  std::size_t deleted = 0;
  for (const fs::path& file : files) {
    std::error_code ec;
    if (fs::remove(file, ec)) ++deleted;
    fs::remove(file.parent_path() / backup, ec);
  }
  return deleted;
}

// The path made absolute and resolved as far as it exists, for comparing folders.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : canonical).lexically_normal();
}

// Whether `outer` is `inner` itself or a folder above it, component by component.
bool is_same_or_above(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last part of a path ending in "/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The secrets file with its temporary sibling, and the copy kept of it when it could not be read,
// when KV_SECRETS_FILE puts the file straight into the folder: entries of the app's own there too.
std::vector<fs::path> secrets_entries_in(const fs::path& folder) {
  const auto file = secrets_file_path();
  if (!file) return {};
  const fs::path name = file->filename();
  if (name.empty() || name == "." || name == "..") return {};
  const fs::path parent = file->has_parent_path() ? file->parent_path() : fs::path(".");
  if (resolved(parent) != folder) return {};
  return {folder / name, folder / temp_sibling(*file).filename(), folder / broken_copy_path(name),
          folder / broken_copy_temp_path(name)};
}

// The summary's and the log's words for an app home folder that stays.
std::string home_kept_text(const fs::path& folder) {
  return fmt::format("The folder {} was kept: it holds files that are not Korvane's.", utf8_lossy(folder.native()));
}

}  // namespace

std::string_view report_uninstall_without_questions() {
  log_line(kWarn, kUninstallWithoutQuestionsText);
  return kUninstallWithoutQuestionsText;
}

std::string uninstall_done_text() { return "Korvane has been removed."; }

std::string uninstall_summary_text(const std::vector<std::string>& removed, bool saved_data_kept,
                                   const std::optional<fs::path>& home_kept) {
  std::string text = uninstall_done_text();
  if (!removed.empty()) text += fmt::format("\n\nRemoved: {}.", fmt::join(removed, "; "));
  if (saved_data_kept) text += "\n\nYour saved addon data was kept in your WoW folders.";
  if (home_kept) text += fmt::format("\n\n{}", home_kept_text(*home_kept));
  return text;
}

InstallReport remove_addons_from_all_installs(const std::vector<WowClient>& installs, bool delete_saved_data) {
  InstallReport report;
  for (const WowClient& client : installs) {
    clean_staging_folders(client.folder);
    for (std::string_view name : kUninstalledAddonFolders)
      if (remove_addon_folder_if_present(client.folder, name))
        report.removed.push_back(fmt::format("{} from {}", name, client.name));
    if (!delete_saved_data) continue;
    for (std::string_view name : kUninstalledSavedData) {
      if (const std::size_t count = delete_saved_data_files(client.folder, name); count > 0)
        report.removed.push_back(fmt::format("{} saved-data file(s) of {} in {}", count, name, client.name));
    }
    remove_tree(client.folder / "Logs" / kCombatLogArchiveFolder);
  }
  return report;
}

bool app_home_is_removable(const fs::path& home) {
  if (home.empty()) return false;
  const fs::path target = resolved(home);
  if (target == target.root_path()) return false;
  // A relative HOME names no home, only a folder below wherever the app was started.
  if (const auto user_home = platform::home_folder())
    if (is_same_or_above(target, resolved(*user_home))) return false;
  return true;
}

std::optional<fs::path> remove_app_home(const fs::path& home) {
  if (!app_home_is_removable(home)) {
    // Not even the app's own names are removed from there.
    if (!home.empty()) log_line(kWarn, fmt::format("the uninstall leaves {} alone: it is the user's home folder, the "
                                                   "root or a folder above them",
                                                   utf8_lossy(home.native())));
    return home.empty() ? std::nullopt : std::optional(resolved(home));
  }
  // Where the app's files really are: a link on the way, or as the folder itself, is followed
  // here once, and below only entries of the app's own names go.
  const fs::path folder = resolved(home);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  for (std::string_view name : kAppHomeEntries) remove_tree(folder / name);
  // The store writes only files there: a folder of that name is not the app's.
  for (const fs::path& entry : secrets_entries_in(folder))
    if (!fs::is_directory(fs::symlink_status(entry, ec))) fs::remove(entry, ec);
  // Only an empty folder is removed; anything left in it means it stays.
  fs::remove(folder, ec);
  if (something_at(folder)) {
    log_line(kInfo, home_kept_text(folder));
    return folder;
  }
  // A link that named the folder would now point nowhere.
  fs::path named = fs::absolute(home, ec);
  if (named.filename().empty()) named = named.parent_path();  // "link/" names the link too
  if (!ec && fs::is_symlink(fs::symlink_status(named, ec))) fs::remove(named, ec);
  return std::nullopt;
}

namespace {

// The home's lock held here, within the limit: the copy control.json names asked to quit and
// gone first, and a holder that none names waited for. Where no lock can be had at all (no home
// folder) none is held elsewhere either: only the named copy counts.
bool hold_the_home(HomeInstance& home) {
  const auto until = std::chrono::steady_clock::now() + kStopWaitLimit;
  const bool lockable = home.take().taken != HomeLock::Taken::Unusable;
  if (home.stop_copy(named_copy(), kStopWaitLimit) == CopyStopped::StillRuns) return false;
  if (!lockable || home.held()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 && home.wait_until_held(left);
}

}  // namespace

int uninstall(bool quiet, AppState* running_app) {
  auto& plat = platform::current();

  // 1. The questions; No (or no dialog at all) changes nothing. Without a dialog the one who asked
  // learns why nothing happens, and the way that needs no question.
  bool delete_saved_data = false;
  if (!quiet) {
    const std::optional<bool> yes = ask_yes_no_if_shown(kUninstallQuestion, false);
    if (!yes) {
      const std::string_view text = report_uninstall_without_questions();
      if (!running_app) fmt::print(stderr, "{}\n", text);
    }
    if (yes != true) return 0;
    delete_saved_data = ask_yes_no(kDeleteSavedDataQuestion, false);
  }
  // From here on the running app's engine and settings writer leave the disk alone.
  if (running_app) running_app->uninstalling.store(true);

  // 2. A copy running elsewhere, of this build or an earlier one, would write its files again: it
  // goes first, and its lock is held here until the uninstall ends, so no start runs in the home
  // meanwhile. Removing files under a copy that writes them back would be no uninstall.
  std::optional<HomeInstance> held;
  if (!running_app) {
    held.emplace(app_home_dir());
    if (!hold_the_home(*held)) {
      fmt::print(stderr, "{}\n", kUninstallCopyRunsText);
      log_line(kError, kUninstallCopyRunsText);
      if (!quiet) show_ok_dialog(kUninstallCopyRunsText);
      return kUninstallCopyRunsExitStatus;
    }
  }

  // 3. and 4. The addons in every installation.
  const Settings settings = load_settings();
  const std::vector<WowClient> installs = discover_wow_clients(settings);
  const InstallReport report = remove_addons_from_all_installs(installs, delete_saved_data);

  // 5. The secrets.
  delete_secret(kUploadKeyItem);
  delete_secret(kPrivateKeyItem);

  // 6. Start at login.
  set_start_at_login(std::nullopt);

  // 7. The app's files in its home folder, then the folder when nothing else is in it. A later
  // log line must not create app.log again.
  set_log_file_writes(false);
  const std::optional<fs::path> home_kept = remove_app_home(app_home_dir());

  // 8. The bundle: the one around this executable, else the installed one; none when there is no
  // place to look for it.
  std::optional<fs::path> around = enclosing_app_bundle();
  const std::optional<fs::path> bundle = around ? around : app_bundle_install_path();

  // 9. The summary.
  if (!quiet) show_ok_dialog(uninstall_summary_text(report.removed, !delete_saved_data, home_kept));

  // 10. The bundle goes once this process has ended.
  if (bundle && path_exists(*bundle)) schedule_bundle_removal(*bundle);

  // 11.
  plat.end_process(0);
  return 0;  // not reached: the compiler does not carry end_process's promise through the call
}

void uninstall_thread_body(std::shared_ptr<AppState> app) {
  (void)uninstall(false, app.get());
  // Reached only when the user declined: the app goes on, and this thread lets go of it.
  app.reset();
}

}  // namespace kv
