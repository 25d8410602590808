#include "addons/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "addons/placement.hpp"
#include "core/home_gate.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "outbox/installed_report.hpp"
#include "platform/platform.hpp"
#include "release/verify.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string install_label(const WowClient& client) {
  return fmt::format("{} ({})", client.name, path_to_string_lossy(client.root));
}

constexpr std::size_t kCopyPiece = 65536;

// Copies the open source into the open target; the error is the system's text.
Outcome copy_fd(int from, int to) {
  char piece[kCopyPiece];
  std::uint64_t written = 0;
  while (true) {
    const ssize_t n = ::read(from, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    if (auto w = write_fd_all(to, std::string_view(piece, static_cast<std::size_t>(n)), written); !w) return w;
    written += static_cast<std::uint64_t>(n);
  }
}

// Puts the finished temporary file at the target unless something is there. A hard link fails
// when the target exists, so nothing ever replaces it; a file system without hard links falls
// back to a look before the rename (the game, which alone might write there, is not running).
Outcome put_in_place_no_replace(const fs::path& temp, const fs::path& to) {
  if (::link(temp.c_str(), to.c_str()) == 0) {
    (void)::unlink(temp.c_str());
    return {};
  }
  const int err = errno;
  if (err == EEXIST || something_at(to)) {
    (void)::unlink(temp.c_str());
    return fail(errno_text(EEXIST));
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int rename_err = errno;
    (void)::unlink(temp.c_str());
    return fail(errno_text(rename_err));
  }
  return {};
}

// Copies each source file of one migration entry to the package's own file name beside it, with
// its backup; gives the targets made.
std::vector<fs::path> migrate_saved_data(const fs::path& client_folder, const AddonSpec& spec, const Migrate& m) {
  std::vector<fs::path> made;
  if (!is_addon_name(m.from)) return made;
  const auto sources = m.per_character ? character_saved_variables_files(client_folder, m.from)
                                       : saved_variables_files(client_folder, m.from);
  for (const fs::path& source : sources) {
    const fs::path folder = source.parent_path();
    const fs::path target = folder / (spec.name + ".lua");
    // The user's own data under the new name is never overwritten.
    if (something_at(target)) continue;
    if (!copy_file_no_replace(source, target)) continue;
    made.push_back(target);
    const fs::path source_backup = folder / (m.from + ".lua.bak");
    const fs::path target_backup = folder / (spec.name + ".lua.bak");
    if (is_file(source_backup) && !something_at(target_backup))
      (void)copy_file_no_replace(source_backup, target_backup);
  }
  return made;
}

// Installs, migrates and removes what one package asks in one installation whose game is closed.
void apply_package(const WowClient& client, const std::string& label, const AddonPackage& package,
                   bool needs_update, InstallReport& report) {
  const AddonSpec& spec = package.spec;
  for (const Migrate& m : spec.migrate)
    for (const fs::path& made : migrate_saved_data(client.folder, spec, m))
      report.migrated.push_back(path_to_string_lossy(made));
  for (const std::string& old : spec.replaces) {
    if (!is_addon_name(old)) continue;
    if (remove_addon_folder_if_present(client.folder, old)) report.removed.push_back(fmt::format("{} from {}", old, label));
  }
  if (!needs_update) return;
  if (auto placed = place_addon_package(addons_folder(client.folder), package)) {
    log_line(kInfo, fmt::format("installed {} {} into {}", spec.name, spec.version, label));
    report.installed.push_back(fmt::format("{} {} in {}", spec.name, spec.version, label));
  } else {
    log_line(kError, fmt::format("could not install {} into {}: {}", spec.name, label, placed.error()));
    report.errors.push_back(fmt::format("{} in {}: {}", spec.name, label, placed.error()));
  }
}

void install_into(const WowClient& client, const RunningClients& running, bool stats_on, bool speed_on,
                  State& state, const std::vector<AddonPackage>& packages, InstallReport& report) {
  // One installation's folders changed as a whole or not at all.
  const HomeGatePass pass;
  if (!pass) return;
  const std::string label = install_label(client);
  const bool game_runs = running.runs_in_install(client.folder);
  std::vector<std::string> waiting;

  if (!game_runs) {
    clean_staging_folders(client.folder);
    for (std::string_view retired : kRetiredAddonFolders)
      if (remove_addon_folder_if_present(client.folder, retired))
        report.removed.push_back(fmt::format("{} from {}", retired, label));
  }

  const fs::path addons = addons_folder(client.folder);
  for (const AddonPackage& package : packages) {
    const AddonSpec& spec = package.spec;
    // The name becomes a folder of the game's: anything but a plain folder name is passed over.
    if (!is_addon_name(spec.name) || !package_supports(spec, client)) continue;
    const auto installed = read_installed_addon_version(client.folder, spec.name);

    if (!addon_enabled_in_settings(stats_on, speed_on, spec.name)) {
      if (installed && remove_addon_folder_if_present(client.folder, spec.name))
        report.removed.push_back(fmt::format("{} from {} (you turned it off)", spec.name, label));
      continue;
    }

    const bool needs_update = !installed || *installed == "unknown" || version_is_newer(spec.version, *installed);
    const bool replaced_present = std::any_of(spec.replaces.begin(), spec.replaces.end(), [&](const std::string& old) {
      std::error_code ec;
      return is_addon_name(old) && fs::is_directory(addons / old, ec);
    });
    if (!needs_update && !replaced_present) continue;

    if (game_runs) {
      waiting.push_back(spec.name);
      report.queued.push_back(fmt::format("{} {} for {}", spec.name, spec.version, label));
      continue;
    }
    apply_package(client, label, package, needs_update, report);
  }

  const std::string key = path_to_string_lossy(client.folder);
  if (waiting.empty()) {
    state.pending_addon_updates.erase(key);
  } else {
    state.pending_addon_updates[key] = std::move(waiting);
  }
}

}  // namespace

bool package_supports(const AddonSpec& spec, const WowClient& client) {
  if (!client.flavor) return false;
  return std::any_of(spec.flavors.begin(), spec.flavors.end(),
                     [&](const std::string& word) { return flavor_from_word(word) == client.flavor; });
}

InstallReport install_companion_addons(const std::vector<WowClient>& installs, const RunningClients& running,
                                       bool stats_on, bool speed_on, State& state,
                                       const std::vector<AddonPackage>& packages) {
  InstallReport report;
  for (const WowClient& client : installs) {
    if (client.ignored) continue;
    install_into(client, running, stats_on, speed_on, state, packages, report);
  }
  return report;
}

void clean_staging_folders(const fs::path& client_folder) {
  const HomeGatePass pass;
  if (!pass) return;
  const fs::path addons = addons_folder(client_folder);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(addons, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with(kStagingPrefix) || name.starts_with(kOldPrefix)) leftovers.push_back(it->path());
  }
  // remove_all takes a link itself away, never what it points to.
  for (const fs::path& p : leftovers) fs::remove_all(p, ec);
}

bool remove_addon_folder_if_present(const fs::path& client_folder, std::string_view name) {
  const HomeGatePass pass;
  if (!pass) return false;
  const fs::path folder = addons_folder(client_folder) / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::remove_all(folder, ec);
  return !ec && !something_at(folder);
}

Outcome copy_file_no_replace(const fs::path& from, const fs::path& to) {
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  auto source = open_regular_file(from);
  if (!source) return fail(std::move(source.error()));
  // Formatted rather than added up: g++ 12 warns falsely of the copies inside `"." + name`.
  const fs::path temp = to.parent_path() / fmt::format(".{}.kv-copy", to.filename().string());
  // Left by a copy that was cut short: it only ever holds a part, never the user's data.
  (void)::unlink(temp.c_str());
  const int target = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (target < 0) {
    const int err = errno;
    ::close(*source);
    return fail(errno_text(err));
  }
  Outcome copied = copy_fd(*source, target);
  ::close(*source);
  if (copied) copied = platform::current().full_fsync(target);
  if (::close(target) != 0 && copied) copied = fail(errno_text(errno));
  if (!copied) {
    (void)::unlink(temp.c_str());
    return copied;
  }
  if (auto placed = put_in_place_no_replace(temp, to); !placed) return placed;
  flush_folder(to.parent_path());
  return {};
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace kv
