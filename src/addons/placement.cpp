#include "addons/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "addons/zip_archive.hpp"
#include "core/home_gate.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "release/verify.hpp"
#include "settings/home.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterfaceLine = "## Interface:";
// What reading the TOC as text says of bytes that are not UTF-8.
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

std::mutex g_observer_mutex;
std::function<void(PlacementPoint, const PlacementPaths&)> g_observer;

void notify(PlacementPoint point, const PlacementPaths& paths) {
  std::function<void(PlacementPoint, const PlacementPaths&)> observer;
  {
    std::lock_guard l(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(point, paths);
}

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

std::string placement_tag() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", ::getpid(), millis.count());
}

}  // namespace

bool zip_entry_stays_inside(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  std::size_t depth = 0;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

std::string slashes_turned(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Copies one entry's data into a new file; `left` is what remains of the package's allowance.
// Reading stops one byte past it, so a bomb costs no more than the allowance.
Outcome unpack_file(ZipEntryReader& reader, const fs::path& destination, std::uint64_t& left) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(ec.message());
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(errno_text(errno));
  char piece[kAddonCopyPiece];
  std::uint64_t written = 0;
  for (;;) {
    const std::uint64_t room = left - written;
    const std::size_t want = room < sizeof piece ? static_cast<std::size_t>(room) + 1 : sizeof piece;
    auto n = reader.read(piece, want);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    // The surplus is never written: the allowance bounds what lands on the disk.
    if (*n > room) return fail("addon package is unreasonably large");
    if (auto w = write_fd_all(out.fd, std::string_view(piece, *n), written); !w) return w;
    written += *n;
  }
  if (auto closed = out.close(); !closed) return closed;
  left -= written;
  return {};
}

Outcome unpack(ZipArchive& archive, const fs::path& staging, const std::string& name) {
  std::uint64_t left = kMaxAddonUnpackedBytes;
  const std::string top = name + "/";
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto reader = archive.open_entry(index);
    if (!reader) return fail(fmt::format("bad zip entry: {}", reader.error()));
    auto stored = archive.entry_name(index);
    if (!stored) return fail(fmt::format("bad zip entry: {}", stored.error()));
    if (!zip_entry_stays_inside(*stored)) return fail("zip entry escapes its folder");
    const std::string shown = slashes_turned(utf8_lossy(*stored));
    if (shown != name && !shown.starts_with(top)) return fail(fmt::format("zip entry {} is outside {}/", shown, name));
    if (index == kMaxAddonPackageEntries) return fail("addon package has too many files");

    const fs::path destination = staging / fs::path(*stored);
    if (stored->ends_with('/') || stored->ends_with('\\')) {
      std::error_code ec;
      fs::create_directories(destination, ec);
      if (ec) return fail(ec.message());
      continue;
    }
    if (auto unpacked = unpack_file(*reader, destination, left); !unpacked) return unpacked;
  }
  return {};
}

Outcome place_from_staging(const AddonPackage& package, const PlacementPaths& paths) {
  const std::string& name = package.spec.name;
  auto archive = ZipArchive::open(package.bytes);
  if (!archive) return fail(fmt::format("bad zip: {}", archive.error()));
  if (auto unpacked = unpack(*archive, paths.staging, name); !unpacked) return unpacked;

  const fs::path fresh = paths.staging / name;
  normalize_permissions_recursive(fresh);
  if (auto verified = verify_addon_folder(fresh, name); !verified) return verified;
  notify(PlacementPoint::BeforeMoveAside, paths);

  // Renamed, never followed: a link at the target moves aside as the link itself.
  const bool moved_aside = something_at(paths.target);
  if (moved_aside) {
    if (auto moved = rename_file(paths.target, paths.old); !moved)
      return fail(fmt::format("cannot move the old {} aside: {}", name, moved.error()));
  }
  notify(PlacementPoint::MovedAside, paths);
  const auto restore = [&] {
    remove_tree(paths.target);
    if (moved_aside) (void)rename_file(paths.old, paths.target);
  };
  if (auto placed = rename_file(fresh, paths.target); !placed) {
    restore();
    return fail(fmt::format("cannot put {} in place: {}", name, placed.error()));
  }
  notify(PlacementPoint::PutInPlace, paths);
  normalize_permissions_recursive(paths.target);
  if (auto verified = verify_addon_folder(paths.target, name); !verified) {
    restore();
    return verified;
  }
  if (moved_aside) remove_tree(paths.old);
  return {};
}

// Whether a file the TOC names opens for reading. Only a regular file or a folder is opened:
// opening a device or a pipe can do something by itself.
bool opens_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

void set_placement_observer(std::function<void(PlacementPoint, const PlacementPaths&)> observer) {
  std::lock_guard l(g_observer_mutex);
  g_observer = std::move(observer);
}

Outcome place_addon_package(const fs::path& addons, const AddonPackage& package) {
  // Staged, swapped in and cleaned up as one change: never left half done by a closing gate.
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  const std::string& name = package.spec.name;
  // The name becomes a path beside the user's other addons: "..", a slash or an empty name would
  // put the staging folder, or the rename, somewhere else.
  if (!is_addon_name(name)) return fail(fmt::format("{} is not an addon name", debug_quote(name)));

  std::error_code ec;
  fs::create_directories(addons, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", text_of(addons), ec.message()));

  const std::string tag = placement_tag();
  const PlacementPaths paths{
      .staging = addons / fmt::format("{}{}-{}", kStagingPrefix, name, tag),
      .old = addons / fmt::format("{}{}-{}", kOldPrefix, name, tag),
      .target = addons / name,
  };
  const Outcome outcome = place_from_staging(package, paths);
  remove_tree(paths.staging);
  return outcome;
}

Outcome verify_addon_folder(const fs::path& folder, std::string_view name) {
  // The game finds an addon by its folder's name as listed, letter case included, which a look-up
  // on a case-insensitive disk would not tell.
  const fs::path parent = folder.parent_path();
  bool listed = false;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (utf8_lossy(it->path().filename().native()) == name) {
      listed = true;
      break;
    }
  }
  if (!listed) return fail(fmt::format("{} is not listed in {}", name, text_of(parent)));

  const fs::path toc = folder / (std::string(name) + ".toc");
  auto bytes = read_file(toc);
  if (bytes && !is_valid_utf8(*bytes)) bytes = fail(std::string(kNotUtf8Text));
  if (!bytes)
    return fail(fmt::format("{} is not readable by this user ({}): WoW would not see {}", text_of(toc), bytes.error(), name));

  std::vector<std::string_view> lines;
  for (std::string_view text = *bytes; !text.empty();) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  if (std::none_of(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with(kInterfaceLine); }))
    return fail(fmt::format("{} has no ## Interface line", text_of(toc)));

  // A TOC may name one file many times; each is looked at once.
  std::unordered_set<std::string> seen;
  for (std::string_view line : lines) {
    std::string file = unicode_trim(line);
    if (file.empty() || file.starts_with('#')) continue;
    file = slashes_turned(std::move(file));
    if (!seen.insert(file).second) continue;
    // Joined as text: a line that starts with a slash still names a file inside the folder.
    if (!opens_for_reading(folder.native() + "/" + file))
      return fail(fmt::format("{} (listed in {}.toc) is missing or unreadable", file, name));
  }
  return {};
}

void normalize_permissions_recursive(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::chmod(path.c_str(), 0644);
    return;
  }
  (void)::chmod(path.c_str(), 0755);
  // The listing is taken whole first, so one open folder at a time serves a tree of any depth.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& entry : entries) normalize_permissions_recursive(entry);
}

}  // namespace kv
