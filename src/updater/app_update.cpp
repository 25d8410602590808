#include "updater/app_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "addons/placement.hpp"
#include "addons/zip_archive.hpp"
#include "core/home_gate.hpp"
#include "core/constants.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "install/install.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTeamPrefix = "TeamIdentifier=";
constexpr std::string_view kTeamNotSet = "not set";
constexpr std::size_t kUnpackPiece = 65536;

std::mutex g_observer_mutex;
std::function<void(const AppUpdatePaths&)> g_observer;

void notify(const AppUpdatePaths& paths) {
  std::function<void(const AppUpdatePaths&)> observer;
  {
    std::lock_guard l(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(paths);
}

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

Outcome unpack_file(ZipEntryReader& reader, const fs::path& destination, unsigned mode, std::uint64_t& left) {
  // Private while it fills; its own bits once complete.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(fmt::format("{}: {}", text_of(destination), errno_text(errno)));
  std::vector<char> piece(kUnpackPiece);
  std::uint64_t written = 0;
  for (;;) {
    const std::uint64_t room = left - written;
    const std::size_t want = room < piece.size() ? static_cast<std::size_t>(room) + 1 : piece.size();
    auto n = reader.read(piece.data(), want);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (*n > room) return fail("the package unpacks to too many bytes");
    if (auto w = write_fd_all(out.fd, std::string_view(piece.data(), *n), written); !w) return w;
    written += *n;
  }
  if (::fchmod(out.fd, mode) != 0) return fail(errno_text(errno));
  if (auto closed = out.close(); !closed) return closed;
  left -= written;
  return {};
}

// Folders are made writable by the owner while they fill and get their own bits at the end,
// deepest first, so a read-only folder in the package does not stop its own contents.
struct FolderMode {
  fs::path path;
  unsigned mode;
};

// A link entry's target text is a short path; longer ones are refused.
constexpr std::size_t kMaxLinkTargetBytes = 1024;
// Following links inside links ends here, as the system's own path lookup does.
constexpr int kMaxLinkHops = 40;
// All resolving of all link entries together takes at most this many path steps.
constexpr std::uint64_t kMaxLinkSteps = std::uint64_t{1} << 20;

// The entry's path as folder names, with "." and empty names dropped and ".." applied (the name
// is known to stay inside the package).
std::vector<std::string> entry_components(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

struct LinkEntry {
  std::vector<std::string> at;  // where the link is, as entry_components gives it
  std::string target;           // the text it points to, always relative
};

// Whether a relative target, read from the folder `from` (components below the unpack folder),
// stays inside the bundle `from[0]` all the way, following the package's other links as the
// system would. Links in the package are the only ones there: the unpack folder is fresh.
class LinkResolver {
 public:
  explicit LinkResolver(const std::map<std::string, std::string>& links) : links_(links) {}

  bool stays_inside(std::vector<std::string> from, std::string_view target) {
    hops_ = 0;
    return walk(from, target);
  }

 private:
  bool walk(std::vector<std::string>& at, std::string_view target) {
    if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
    while (!target.empty()) {
      if (++steps_ > kMaxLinkSteps) return false;
      const auto slash = target.find('/');
      const std::string_view part = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // The bundle folder itself may never be left, not even on the way to somewhere inside.
        if (at.size() <= 1) return false;
        at.pop_back();
        continue;
      }
      at.emplace_back(part);
      const auto link = links_.find(joined(at, at.size()));
      if (link == links_.end()) continue;
      // A link on the way: what follows is read from where it points.
      if (++hops_ > kMaxLinkHops) return false;
      at.pop_back();
      if (!walk(at, link->second)) return false;
    }
    return !at.empty();
  }

  const std::map<std::string, std::string>& links_;
  std::uint64_t steps_ = 0;
  int hops_ = 0;
};

Result<std::string> read_link_target(ZipEntryReader& reader, std::uint64_t& left) {
  std::string target;
  char piece[256];
  for (;;) {
    auto n = reader.read(piece, sizeof piece);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (target.size() + *n > kMaxLinkTargetBytes) return fail("a link's target is too long");
    target.append(piece, *n);
  }
  if (target.size() > left) return fail("the package unpacks to too many bytes");
  left -= target.size();
  return target;
}

}  // namespace

Outcome unpack_app_package(std::string_view package, const fs::path& into) {
  auto archive = ZipArchive::open(package);
  if (!archive) return fail(fmt::format("bad zip: {}", archive.error()));
  if (archive->entry_count() > kMaxAppPackageEntries) return fail("the package has too many entries");
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return fail(ec.message());

  std::uint64_t left = kMaxAppUnpackedBytes;
  std::vector<FolderMode> folders;
  // Links are made last, once every file and folder is in place, so no entry is ever written
  // through one.
  std::vector<LinkEntry> links;
  std::set<std::string> written;  // every file's and folder's path, as entry_components joins it
  for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
    auto stored = archive->entry_name(index);
    if (!stored) return fail(fmt::format("bad zip entry: {}", stored.error()));
    if (!zip_entry_stays_inside(*stored)) return fail(fmt::format("zip entry {} escapes the package", debug_quote(*stored)));
    std::optional<std::uint32_t> stored_mode = archive->entry_unix_mode(index);
    // Some writers record no file type at all: such an entry gets the usual modes.
    if (stored_mode && (*stored_mode & S_IFMT) == 0) stored_mode.reset();
    const bool folder = stored->ends_with('/') || (stored_mode && S_ISDIR(*stored_mode));
    const bool link = !folder && stored_mode && S_ISLNK(*stored_mode);
    if (stored_mode && !folder && !link && !S_ISREG(*stored_mode))
      return fail(fmt::format("zip entry {} is not a file, folder or link", debug_quote(*stored)));
    const unsigned mode = (stored_mode ? *stored_mode : (folder ? 0755u : 0644u)) & 0777u;

    std::vector<std::string> parts = entry_components(*stored);
    if (link) {
      // A bundle's own links (a framework's current version, a library's short name) stay links;
      // the bundle itself, or a link at the top, is never one.
      if (parts.size() < 2) return fail(fmt::format("zip entry {} is a link outside the bundle", debug_quote(*stored)));
      auto reader = archive->open_entry(index);
      if (!reader) return fail(fmt::format("bad zip entry: {}", reader.error()));
      auto target = read_link_target(*reader, left);
      if (!target) return fail(fmt::format("zip entry {}: {}", debug_quote(*stored), target.error()));
      links.push_back({std::move(parts), std::move(*target)});
      continue;
    }
    if (!parts.empty()) written.insert(joined(parts, parts.size()));
    const fs::path destination = into / fs::path(*stored);
    if (folder) {
      fs::create_directories(destination, ec);
      if (ec) return fail(ec.message());
      folders.push_back({destination, mode});
      continue;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(ec.message());
    auto reader = archive->open_entry(index);
    if (!reader) return fail(fmt::format("bad zip entry: {}", reader.error()));
    if (auto unpacked = unpack_file(*reader, destination, mode, left); !unpacked) return unpacked;
  }

  std::map<std::string, std::string> by_place;
  for (const LinkEntry& l : links) {
    const std::string place = joined(l.at, l.at.size());
    if (!by_place.emplace(place, l.target).second || written.contains(place))
      return fail(fmt::format("zip entry {} is a link where something else is", debug_quote(place)));
  }
  // Nothing may sit below a link: it would be written, or found, wherever the link points.
  const auto below_a_link = [&](const std::vector<std::string>& parts) {
    for (std::size_t n = 1; n < parts.size(); ++n)
      if (by_place.contains(joined(parts, n))) return true;
    return false;
  };
  for (const std::string& place : written)
    if (below_a_link(entry_components(place)))
      return fail(fmt::format("zip entry {} lies below a link", debug_quote(place)));
  LinkResolver resolver(by_place);
  for (const LinkEntry& l : links) {
    const std::string place = joined(l.at, l.at.size());
    if (below_a_link(l.at)) return fail(fmt::format("zip entry {} lies below a link", debug_quote(place)));
    std::vector<std::string> folder(l.at.begin(), l.at.end() - 1);
    if (!resolver.stays_inside(std::move(folder), l.target))
      return fail(fmt::format("zip entry {} is a link that leaves the bundle: {}", debug_quote(place),
                              debug_quote(l.target)));
  }
  for (const LinkEntry& l : links) {
    const fs::path destination = into / fs::path(joined(l.at, l.at.size()));
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(ec.message());
    fs::create_symlink(fs::path(l.target), destination, ec);
    if (ec) return fail(fmt::format("{}: {}", text_of(destination), ec.message()));
  }

  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A folder that cannot be entered by its owner would stop the checks and the copy.
    if (::chmod(it->path.c_str(), it->mode | 0700u) != 0) return fail(errno_text(errno));
  }
  return {};
}

std::optional<std::string> process_output_text(std::string_view output) {
  if (output.empty()) return std::nullopt;
  if (output.ends_with('\n')) {
    output.remove_suffix(1);
    if (output.ends_with('\r')) output.remove_suffix(1);
  }
  const auto nl = output.rfind('\n');
  return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

std::string update_spawn_error_text(std::string_view error) { return fmt::format("the update did not start: {}", error); }
std::string move_aside_error_text(std::string_view error) {
  return fmt::format("cannot move the running app aside: {}", error);
}
std::string self_test_failed_text(std::string_view last_line) {
  return fmt::format("the update failed its self-test: {}", last_line);
}
std::string self_test_timed_out_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return self_test_failed_text(fmt::format("no answer within {} s", seconds));
}

std::optional<std::string> codesign_team_identifier(const fs::path& bundle) {
  auto& p = platform::current();
  auto ran = p.run({p.locations().codesign.string(), "-dv", "--verbose=2", bundle.string()});
  if (!ran) return std::nullopt;
  const std::string err = utf8_lossy(ran->err);
  std::string_view rest = err;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kTeamPrefix)) continue;
    line.remove_prefix(kTeamPrefix.size());
    if (line == kTeamNotSet) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

namespace {

Outcome refuse_without_place(const fs::path& system_folder) {
  log_line(kWarn, fmt::format("the update is refused: no home folder is known and {} cannot take the app",
                              text_of(system_folder)));
  return fail(std::string(kNoUpdatePlaceText));
}

// The checks and the swap; the work folder is left for the caller to remove. `keep_work` is set
// when the work folder is the only place left that holds the old bundle.
Outcome install_in(const fs::path& work, std::string_view package, std::string_view expected_version,
                   const AppUpdateOptions& options, bool& keep_work) {
  auto& p = platform::current();
  const fs::path zip_path = work / kUpdateZipName;
  const fs::path unpacked = work / kUnpackedName;
  const fs::path fresh = unpacked / kAppBundleName;
  const fs::path aside = work / kOldBundleName;

  // Without a home folder and with the system's folder closed there is nowhere to put the new
  // copy: refused before anything is unpacked or started.
  if (!app_bundle_install_path()) return refuse_without_place(p.locations().system_applications);

  {
    const HomeGatePass pass;
    if (!pass) return pass.outcome();
    if (auto written = write_file_atomic(zip_path, package); !written) return written;
    if (auto ok = unpack_app_package(package, unpacked); !ok) {
      log_line(kWarn, fmt::format("unpacking the update: {}", ok.error()));
      return fail(std::string(kUnpackFailedText));
    }
  }

  auto verified = p.run({p.locations().codesign.string(), "--verify", "--deep", "--strict", fresh.string()});
  if (!verified || verified->exit_status != 0) return fail(std::string(kSignatureFailedText));

  const auto enclosing = enclosing_app_bundle();
  const auto current = enclosing ? enclosing : app_bundle_install_path();
  if (!current) return refuse_without_place(p.locations().system_applications);
  const auto current_team = codesign_team_identifier(*current);
  const auto fresh_team = codesign_team_identifier(fresh);
  if (!current_team || !fresh_team || *current_team != *fresh_team) return fail(std::string(kOtherDeveloperText));

  auto tested = p.run_with_limit({(fresh / kBundleExecutable).string(), "--self-test"}, options.self_test_limit);
  if (!tested) return fail(update_spawn_error_text(tested.error()));
  if (tested->timed_out) return fail(self_test_timed_out_text(options.self_test_limit));
  const std::string out = utf8_lossy(tested->out);
  if (tested->exit_status != 0 || out.find(expected_version) == std::string::npos)
    return fail(self_test_failed_text(process_output_text(out).value_or("")));

  // Only now is the install location touched: the swap, and the start of the new copy that the
  // home is handed to, by a copy that still holds its home, as one change.
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  const auto place = app_bundle_install_path();
  if (!place) return refuse_without_place(p.locations().system_applications);
  const fs::path& target = *place;
  const bool moved_aside = path_exists(target);
  if (moved_aside) {
    if (auto moved = rename_file(target, aside); !moved) return fail(move_aside_error_text(moved.error()));
  }
  notify(AppUpdatePaths{fresh, aside, target});

  // The user's applications folder may not exist yet on a first install there.
  (void)ensure_dir(target.parent_path());
  if (!rename_file(fresh, target)) {
    const bool target_was_free = !something_at(target);
    if (!p.copy_tree(fresh, target)) {
      // Only a half copy of our own is cleared; whatever else stands there is not ours.
      if (target_was_free) remove_tree(target);
      if (moved_aside && !rename_file(aside, target)) {
        // The old bundle must outlive the work folder: kept beside it, or failing that the work
        // folder itself stays.
        const fs::path kept = work.parent_path() / fmt::format("Korvane-previous-{}.app", ::getpid());
        if (rename_file(aside, kept)) {
          log_line(kError, fmt::format("the update could not be put in place nor the previous app put back; "
                                       "the previous app is kept at {}",
                                       text_of(kept)));
        } else {
          keep_work = true;
          log_line(kError, fmt::format("the update could not be put in place nor the previous app put back; "
                                       "the previous app is kept at {}",
                                       text_of(aside)));
        }
      }
      return fail(std::string(kPutInPlaceFailedText));
    }
  }

  if (auto started = relaunch_app(target / kBundleExecutable, {"--updated-from", std::string(kAppVersion)}); !started)
    return started;
  return {};
}

}  // namespace

void set_app_update_observer(std::function<void(const AppUpdatePaths&)> observer) {
  std::lock_guard l(g_observer_mutex);
  g_observer = std::move(observer);
}

Outcome install_app_update(std::string_view package, std::string_view expected_version,
                           const AppUpdateOptions& options) {
  // A copy whose home another copy has taken puts no update in place.
  if (auto open = through_home_gate(); !open) return open;
  const fs::path work = update_work_dir();
  // Whatever an earlier update left (a crash mid-way) goes first, so it cannot be mistaken for
  // this update's files.
  remove_tree(work);
  (void)ensure_dir(work);
  bool keep_work = false;
  Outcome outcome = install_in(work, package, expected_version, options, keep_work);
  if (!keep_work) remove_tree(work);
  return outcome;
}

}  // namespace kv
