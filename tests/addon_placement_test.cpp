// Placing addon packages into a real AddOns folder in a temporary folder: hostile archives are
// refused with their texts and leave the folder exactly as it was, the allowance holds at its
// edge, a placement replaces the previous folder (a link as a link) and rolls back when a later
// step fails, and the game's view of a folder is checked line by line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <functional>
#include <map>
#include <optional>

#include "addons/placement.hpp"
#include "addons/zip_archive.hpp"
#include "core/fs.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::addon_entries;
using testing::build_zip;
using testing::mode_of;
using testing::TempDir;
using testing::zip_file;
using testing::zip_folder;
using testing::zip_zeros;
using testing::ZipEntry;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kName = "VI-Divav";

AddonPackage package_of(std::string bytes, const std::string& name = kName) {
  AddonPackage p;
  p.spec.name = name;
  p.spec.version = "0.5.0";
  p.bytes = std::move(bytes);
  return p;
}

// Tests change entries by index: 2 is Core.lua and 3 is Options.lua, after the folder and the TOC.
// Another order here would aim the damage at other entries.
std::vector<ZipEntry> good_entries() { return addon_entries(kName, {"Core.lua", "Options.lua"}); }

// Every entry below a folder as lstat sees it: kind, mode, and a file's bytes or a link's target.
using Tree = std::map<std::string, std::string>;
// Two snapshots are equal only if names, kinds, modes and contents all are, so comparing one from
// before with one from after shows whether anything changed. A root that does not exist gives an
// empty tree.
Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).string();
    const auto mode = fmt::format("{:o}", mode_of(p));
    // The link test comes first because is_directory() follows links and would record a linked
    // folder as a real one. The walk does not enter linked folders either.
    if (it->is_symlink()) tree[rel] = "link -> " + fs::read_symlink(p).string();
    else if (it->is_directory()) tree[rel] = "folder " + mode;
    else tree[rel] = "file " + mode + " " + TempDir::read(p);
  }
  return tree;
}

// An installation whose AddOns folder already holds an earlier VI-Divav and another addon.
struct Install {
  TempDir tmp;
  // tmp must be declared before addons, since members are initialised in that order and this path
  // is built from it.
  fs::path addons = tmp / "Interface/AddOns";
  Install() {
    // The earlier version differs from the new package in its version line and in Core.lua, so a
    // half-done replacement or an incomplete rollback shows in a snapshot.
    TempDir::write(addons / kName / (kName + ".toc"), "## Interface: 16001\n## Version: 0.4.0\nCore.lua\n");
    TempDir::write(addons / kName / "Core.lua", "-- 0.4.0\n");
    TempDir::write(addons / "Other/Other.toc", "## Interface: 16001\n");
  }
  // Texts that name the staging folder hold its tag, which only the placement knows: this
  // process's id and a time in milliseconds.
  bool is_staging_path(std::string_view text) const {
    const std::string head = fmt::format("{}/.kv-staging-{}-{}-", addons.string(), kName, ::getpid());
    // The prefix alone is refused, because the digits after it must not be empty. For process 1234
    // a match looks like ".kv-staging-VI-Divav-1234-567890" inside the AddOns folder.
    if (!text.starts_with(head) || text.size() == head.size()) return false;
    return text.substr(head.size()).find_first_not_of("0123456789") == std::string_view::npos;
  }
};

// The expected text, where "{staging}" stands for the staging folder's path.
void expect_text(const Install& install, const std::string& actual, const std::string& expected) {
  const auto at = expected.find("{staging}");
  if (at == std::string::npos) {
    EXPECT_EQ(actual, expected);
    return;
  }
  const std::string head = expected.substr(0, at), tail = expected.substr(at + 9);
  // The size test keeps head and tail from overlapping in a short text; without it the unsigned
  // length computed below could wrap around.
  ASSERT_TRUE(actual.starts_with(head) && actual.ends_with(tail) && actual.size() >= head.size() + tail.size())
      << actual;
  const std::string middle = actual.substr(head.size(), actual.size() - head.size() - tail.size());
  EXPECT_TRUE(install.is_staging_path(middle)) << actual;
}

std::vector<ZipEntry> with(std::vector<ZipEntry> entries, const std::function<void(std::vector<ZipEntry>&)>& change) {
  change(entries);
  return entries;
}

// The count includes the folder entry and the TOC that addon_entries supplies. Names come from the
// current size, so they do not repeat: for 4096 they run from f2.lua to f4095.lua.
std::vector<ZipEntry> many_entries(std::size_t count) {
  auto entries = addon_entries(kName, {});
  while (entries.size() < count) entries.push_back(zip_file(fmt::format("{}/f{}.lua", kName, entries.size()), ""));
  return entries;
}

// The observer is one setting shared by the process. A failed ASSERT returns from the test at
// once, so the destructor clears it; otherwise later placements would call back into locals that
// are gone. It clears rather than restores, so two of these must not be nested.
struct ScopedObserver {
  explicit ScopedObserver(std::function<void(PlacementPoint, const PlacementPaths&)> f) {
    set_placement_observer(std::move(f));
  }
  ~ScopedObserver() { set_placement_observer({}); }
};

struct ScopedWriteFault {
  explicit ScopedWriteFault(WriteFault f) { inject_write_fault(f); }
  ~ScopedWriteFault() { inject_write_fault(std::nullopt); }
};

TEST(AddonPlacement, HostileArchivesAreRefusedAndLeaveTheFolderAsItWas) {
  const std::string big = "addon package is unreasonably large";
  struct Case {
    const char* what;
    std::string zip;
    std::string text;
    std::optional<WriteFault> write_fault = std::nullopt;
  };
  const auto bomb = [](std::uint64_t size, std::optional<std::uint32_t> declared) {
    // Zeros deflate to very little, so a small archive can unpack to a huge file. A declared value
    // replaces the size that the archive states; nullopt leaves it honest.
    ZipEntry e = zip_zeros(kName + "/Core.lua", size);
    e.declared_size = declared;
    return e;
  };
  // The rows roughly follow a package through placement: entry names that lead outside,
  // unsupported or damaged entries, limits on number and size, then archives that unpack but fail
  // the folder check, and last a write that fails. The expected texts tell these stages apart, so
  // a row refused for another reason is noticed.
  const Case cases[] = {
      {"parent of the staging folder", build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_file("../x", "x")); })),
       "zip entry escapes its folder"},
      {"absolute", build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_file("/x", "x")); })),
       "zip entry escapes its folder"},
      {"climbs out of the addon", build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_file(kName + "/../../x", "x")); })),
       "zip entry escapes its folder"},
      {"another folder", build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_file("Other/x.lua", "x")); })),
       "zip entry Other/x.lua is outside VI-Divav/"},
      {"a second top folder", build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_folder("VA-Dodov/")); })),
       "zip entry VA-Dodov/ is outside VI-Divav/"},
      {"the name in other letter case", build_zip(addon_entries("vi-divav", {})), "zip entry vi-divav/ is outside VI-Divav/"},
      {"a backslash path into another folder",
       build_zip(with(good_entries(), [](auto& e) { e.push_back(zip_file("Other\\x.lua", "x")); })),
       "zip entry Other/x.lua is outside VI-Divav/"},
      {"encrypted", build_zip(with(good_entries(), [](auto& e) { e[1].encrypted = true; })),
       "bad zip entry: unsupported Zip archive: Password required to decrypt file"},
      {"unknown method", build_zip(with(good_entries(), [](auto& e) { e[2].declared_method = 77; })),
       "bad zip entry: unsupported Zip archive: Compression method not supported"},
      // libzip itself would unpack bzip2.
      {"bzip2", build_zip(with(good_entries(), [](auto& e) { e[2].declared_method = 12; })),
       "bad zip entry: unsupported Zip archive: Compression method not supported"},
      // Method 99 announces AES, whose extra field the central directory then lacks.
      {"method 99 without its AES field", build_zip(with(good_entries(), [](auto& e) { e[2].declared_method = 99; })),
       "bad zip: Zip archive inconsistent"},
      {"bad CRC, deflated", build_zip(with(good_entries(), [](auto& e) { e[2].wrong_crc = true; })),
       "Invalid checksum"},
      {"bad CRC, stored", build_zip(with(good_entries(), [](auto& e) {
         e[1].deflate = false;
         e[1].wrong_crc = true;
       })),
       "Invalid checksum"},
      {"local header with another name", build_zip(with(good_entries(), [](auto& e) { e[2].local_name = kName + "/Other.lua"; })),
       "bad zip: Zip archive inconsistent"},
      {"local header with another size", build_zip(with(good_entries(), [](auto& e) { e[2].local_size = 3; })),
       "bad zip: Zip archive inconsistent"},
      {"local header without its signature", build_zip(with(good_entries(), [](auto& e) { e[3].bad_local_signature = true; })),
       "bad zip entry: invalid Zip archive: Invalid local file header"},
      {"local header past the end", build_zip(with(good_entries(), [](auto& e) { e[3].offset_past_end = true; })),
       "bad zip entry: i/o error"},
      {"one name twice", build_zip(with(good_entries(), [](auto& e) { e.push_back(e[2]); })), "bad zip: File already exists"},
      {"not a zip", "VI-Divav/Core.lua", "bad zip: Not a zip archive"},
      {"bytes after the end record", build_zip(good_entries()) + "junk", "bad zip: Zip archive inconsistent"},
      {"4097 entries", build_zip(many_entries(4097)), "addon package has too many files"},
      {"bomb, honest sizes", build_zip(with(good_entries(), [&](auto& e) { e[2] = bomb(80 * kMiB, std::nullopt); })), big},
      {"bomb, declaring one byte", build_zip(with(good_entries(), [&](auto& e) { e[2] = bomb(80 * kMiB, 1); })), big},
      {"two halves over the allowance together",
       build_zip(with(good_entries(), [&](auto& e) {
         // 40 MiB fits the allowance and 80 MiB does not: the limit holds for the sum over the
         // entries, not for one file.
         e[2] = bomb(40 * kMiB, std::nullopt);
         e[3] = bomb(40 * kMiB, std::nullopt);
         // bomb() names its entry Core.lua; without a new name this row would be refused as a
         // duplicate instead.
         e[3].name = kName + "/Options.lua";
       })),
       big},
      {"a TOC that lists a missing file", build_zip(addon_entries(kName, {"Core.lua"}, "## Interface: 16001\nGone.lua\n")),
       "Gone.lua (listed in VI-Divav.toc) is missing or unreadable"},
      {"no entries", build_zip({}), "VI-Divav is not listed in {staging}"},
      {"an indented interface line", build_zip(addon_entries(kName, {"Core.lua"}, " ## Interface: 16001\n")),
       "{staging}/VI-Divav/VI-Divav.toc has no ## Interface line"},
      {"the addon as one file", build_zip({zip_file(kName, "x")}),
       "{staging}/VI-Divav/VI-Divav.toc is not readable by this user (Not a directory): WoW would not see VI-Divav"},
      {"a TOC that is not UTF-8", build_zip(addon_entries(kName, {}, "## Interface: 16001\n\xff\n")),
       "{staging}/VI-Divav/VI-Divav.toc is not readable by this user (stream did not contain valid UTF-8): WoW would "
       "not see VI-Divav"},
      {"the disk fills up", build_zip(good_entries()), "No space left on device", WriteFault{10, ENOSPC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install;
    const Tree before = snapshot(install.addons);
    std::optional<ScopedWriteFault> fault;
    // Armed after the installation is written and disarmed straight after placement, so it strikes
    // no write of the test itself.
    if (c.write_fault) fault.emplace(*c.write_fault);
    const Outcome placed = place_addon_package(install.addons, package_of(c.zip));
    fault.reset();
    ASSERT_FALSE(placed);
    expect_text(install, placed.error(), c.text);
    // The staging folder is made inside AddOns, so a leftover would show here. The folder above
    // may hold two entries more, Interface and Interface/AddOns.
    EXPECT_EQ(snapshot(install.addons), before);
    // Nothing beside the AddOns folder either.
    EXPECT_EQ(snapshot(install.tmp.path()).size(), before.size() + 2);
  }
}

TEST(AddonPlacement, TheAllowanceIsExactlySixtyFourMebibytes) {
  const std::string toc = "## Interface: 16001\nCore.lua\n";
  const auto archive = [&](std::uint64_t total) {
    // The allowance counts the unpacked bytes of the files together. The TOC is 29 bytes long, so
    // Core.lua gets the total less 29 and the archive lands exactly on it.
    return build_zip({zip_folder(kName + "/"), zip_file(kName + "/" + kName + ".toc", toc),
                      zip_zeros(kName + "/Core.lua", total - toc.size())});
  };
  Install install;
  const Tree before = snapshot(install.addons);
  const Outcome over = place_addon_package(install.addons, package_of(archive(kMaxAddonUnpackedBytes + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "addon package is unreasonably large");
  EXPECT_EQ(snapshot(install.addons), before);

  ASSERT_TRUE(place_addon_package(install.addons, package_of(archive(kMaxAddonUnpackedBytes))));
  EXPECT_EQ(fs::file_size(install.addons / kName / "Core.lua"), kMaxAddonUnpackedBytes - toc.size());
}

// A line of /proc/self/status or /proc/self/io, as a number.
std::uint64_t proc_value(const char* file, std::string_view key) {
  const std::string text = TempDir::read(file);
  const auto at = text.find(key);
  // A missing key gives 0. strtoull skips the blanks after the key and stops at the unit, so
  // "VmRSS:   1234 kB" gives 1234.
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Writing 5 to clear_refs sets the peak resident size back to the present one (Linux).
bool reset_peak_memory() {
  // The result is false when the file cannot be opened or written; the caller then skips its test
  // rather than measure against an old peak.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

// A small archive that inflates to 256 MiB, claiming one byte: the placement stops at the
// allowance on the disk and holds no more than a few pieces in memory.
TEST(AddonPlacement, ABombCostsTheAllowanceOnDiskAndLittleMemory) {
  Install install;
  ZipEntry bomb = zip_zeros(kName + "/Core.lua", 256 * kMiB);
  // The archive claims 1 byte for 256 MiB, so relying on the stated size would let it pass; the
  // bytes have to be counted as they come out.
  bomb.declared_size = 1;
  const std::string zip = build_zip(with(good_entries(), [&](auto& e) { e[2] = bomb; }));
  ASSERT_LT(zip.size(), 1 * kMiB);
  if (!reset_peak_memory()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::uint64_t resident = proc_value("/proc/self/status", "VmRSS:");
  const std::uint64_t written = proc_value("/proc/self/io", "wchar: ");
  const Outcome placed = place_addon_package(install.addons, package_of(zip));
  // Read before any assertion, whose own allocations could raise the peak.
  const std::uint64_t peak = proc_value("/proc/self/status", "VmHWM:");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "addon package is unreasonably large");
  // wchar counts the bytes the process hands to write calls, whether or not they reach the disk.
  // Staying within the allowance means the overrun is noticed before the excess piece is written.
  EXPECT_LE(proc_value("/proc/self/io", "wchar: ") - written, kMaxAddonUnpackedBytes);
  // The minimum keeps the unsigned subtraction from wrapping when the peak is below the baseline.
  // The bound is 32 MiB in KiB, half the allowance, so unpacking everything into memory first
  // would fail.
  EXPECT_LT(peak - std::min(peak, resident), 32 * 1024u) << "KiB above the resident size before";
}

TEST(AddonPlacement, AtMost4096Entries) {
  Install install;
  // The limit counts archive entries, the folder included; the refused archive with 4097 in the
  // table above is the other side of this edge.
  ASSERT_TRUE(place_addon_package(install.addons, package_of(build_zip(many_entries(4096)))));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(install.addons / kName)) files += entry.is_regular_file();
  EXPECT_EQ(files, 4095u);  // all but the folder's own entry
}

TEST(AddonPlacement, PlacesAndReplacesWithNormalModes) {
  // Under this umask new folders would get 700 and new files 600. The 755 and 644 expected below
  // therefore come from placement setting the modes itself.
  testing::ScopedUmask umask(077);
  TempDir tmp;
  const fs::path addons = tmp / "Game/Interface/AddOns";  // made with its parents
  // The TOC lists Libs\Lib.lua, and the folder check reads that as Libs/Lib.lua. The archive entry
  // of that spelling unpacks to one file with a backslash in its name, so the real folder and file
  // are added below.
  auto entries = addon_entries(kName, {"Core.lua", "Libs\\Lib.lua"});
  entries.push_back(zip_folder(kName + "/Libs/"));
  entries.push_back(zip_file(kName + "/Libs/Lib.lua", "-- lib\n"));
  entries.push_back(zip_folder(kName + "/Media/Empty/"));
  entries.push_back(zip_file(kName + "/icon.tga", std::string(3000, 'i')));
  entries.back().deflate = false;
  // A name that climbs and comes back stays inside, and a backslash name is one odd file name in
  // the staging folder, removed with it.
  entries.push_back(zip_file(kName + "/Libs/../Look.lua", "-- look\n"));
  entries.push_back(zip_file(kName + "\\..\\..\\x", "x"));
  const AddonPackage package = package_of(build_zip(entries));

  ASSERT_TRUE(place_addon_package(addons, package));
  const Tree placed = snapshot(addons);
  const Tree expected{
      {kName, "folder 755"},
      {kName + "/" + kName + ".toc", "file 644 ## Interface: 16001\n## Version: 0.5.0\nCore.lua\nLibs\\Lib.lua\n"},
      {kName + "/Core.lua", "file 644 -- Core.lua\n"},
      {kName + "/Libs\\Lib.lua", "file 644 -- Libs\\Lib.lua\n"},
      {kName + "/Libs", "folder 755"},
      {kName + "/Libs/Lib.lua", "file 644 -- lib\n"},
      {kName + "/Media", "folder 755"},
      {kName + "/Media/Empty", "folder 755"},
      {kName + "/icon.tga", "file 644 " + std::string(3000, 'i')},
      {kName + "/Look.lua", "file 644 -- look\n"},
  };
  EXPECT_EQ(placed, expected);
  EXPECT_EQ(snapshot(tmp.path()).size(), placed.size() + 3);  // Game, Interface, AddOns

  // The same version again replaces the folder: what only the old one held is gone.
  TempDir::write(addons / kName / "Stale.lua", "stale");
  TempDir::write(addons / "Other/Other.toc", "## Interface: 16001\n");
  ASSERT_TRUE(place_addon_package(addons, package));
  Tree again = snapshot(addons);
  // Erasing returns the number removed, so 1 proves the other addon outlived the replacement. A
  // surviving Stale.lua would make the final comparison fail.
  EXPECT_EQ(again.erase("Other"), 1u);
  EXPECT_EQ(again.erase("Other/Other.toc"), 1u);
  EXPECT_EQ(again, expected);
}

TEST(AddonPlacement, AnAddOnsFolderThatCannotBeMade) {
  TempDir tmp;
  // A plain file in the path makes creation fail for root as well, which a folder without write
  // permission would not.
  TempDir::write(tmp / "Interface", "a file");
  const Outcome placed = place_addon_package(tmp / "Interface/AddOns", package_of(build_zip(good_entries())));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), fmt::format("cannot create {}: Not a directory", (tmp / "Interface/AddOns").string()));
}

TEST(AddonPlacement, NamesThatAreNotAddonNamesAreRefused) {
  Install install;
  const Tree before = snapshot(install.tmp.path());
  for (const std::string name : {"", ".", "..", "../AddOns", "a/b"}) {
    // The archive is built for the same odd name, so the refusal rests on the name and not on an
    // entry outside the expected folder.
    const Outcome placed = place_addon_package(install.addons, package_of(build_zip(addon_entries(name, {})), name));
    ASSERT_FALSE(placed) << name;
    EXPECT_TRUE(placed.error().ends_with(" is not an addon name")) << placed.error();
  }
  EXPECT_EQ(snapshot(install.tmp.path()), before);
}

// A step after the previous folder went aside fails; each injection works as root too.
TEST(AddonPlacement, RollsBackWhenALaterStepFails) {
  struct Case {
    const char* what;
    // The table uses three points: before the previous folder moves aside, after that, and after
    // the new one is in its place. A rename onto a folder that is not empty fails for root too, so
    // strike fills such a folder or removes a listed file.
    PlacementPoint point;
    std::function<void(const PlacementPaths&)> strike;
    std::string text;
    // False stands for a first installation: rollback then has nothing to move back and must leave
    // no addon folder at all.
    bool earlier_folder = true;
  };
  const Case cases[] = {
      {"the old name is taken", PlacementPoint::BeforeMoveAside,
       [](const PlacementPaths& p) { TempDir::write(p.old / "taken", "x"); },
       "cannot move the old VI-Divav aside: Directory not empty"},
      {"the target is taken again", PlacementPoint::MovedAside,
       [](const PlacementPaths& p) { TempDir::write(p.target / "taken", "x"); },
       "cannot put VI-Divav in place: Directory not empty"},
      {"the target is taken, with nothing to move back", PlacementPoint::MovedAside,
       [](const PlacementPaths& p) { TempDir::write(p.target / "taken", "x"); },
       "cannot put VI-Divav in place: Directory not empty", false},
      {"a file goes missing in place", PlacementPoint::PutInPlace,
       [](const PlacementPaths& p) { fs::remove(p.target / "Core.lua"); },
       "Core.lua (listed in VI-Divav.toc) is missing or unreadable"},
      {"a file goes missing, with nothing to move back", PlacementPoint::PutInPlace,
       [](const PlacementPaths& p) { fs::remove(p.target / "Core.lua"); },
       "Core.lua (listed in VI-Divav.toc) is missing or unreadable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install;
    if (!c.earlier_folder) fs::remove_all(install.addons / kName);
    const Tree before = snapshot(install.addons);
    std::optional<PlacementPaths> struck;
    ScopedObserver observer([&](PlacementPoint point, const PlacementPaths& paths) {
      if (point != c.point) return;
      // Kept as proof that the point was reached. Without it, a placement that failed earlier
      // could pass for the injected failure.
      struck = paths;
      c.strike(paths);
    });
    const Outcome placed = place_addon_package(install.addons, package_of(build_zip(good_entries())));
    ASSERT_TRUE(struck);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), c.text);
    // The injected folder at the old name is the test's own; nothing else may remain.
    fs::remove_all(struck->old);
    // In the rows that fill the target, the injected file is gone as well, so rollback has to
    // clear the target before the old folder can return.
    EXPECT_EQ(snapshot(install.addons), before);
  }
}

TEST(AddonPlacement, ALinkedAddonFolderIsReplacedAsALink) {
  Install install;
  const fs::path elsewhere = install.tmp / "elsewhere";
  TempDir::write(elsewhere / "Mine" / (kName + ".toc"), "## Interface: 16001\nCore.lua\n");
  TempDir::write(elsewhere / "Mine/Core.lua", "-- mine\n");
  TempDir::write(elsewhere / "Kept/Notes.txt", "keep me");
  fs::remove_all(install.addons / kName);
  fs::create_directory_symlink(elsewhere / "Mine", install.addons / kName);
  // Inside the linked folder, a link to another folder the removal must not descend into.
  fs::create_directory_symlink(elsewhere / "Kept", elsewhere / "Mine/Kept");
  const Tree outside = snapshot(elsewhere);
  const Tree before = snapshot(install.addons);

  // Rolled back: the link itself is back.
  {
    // The inner block ends the observer's life before the second placement, which has to succeed.
    // At PutInPlace the target is the new folder, so the removed Core.lua is the package's and not
    // the one behind the link.
    ScopedObserver observer([](PlacementPoint point, const PlacementPaths& paths) {
      if (point == PlacementPoint::PutInPlace) fs::remove(paths.target / "Core.lua");
    });
    ASSERT_FALSE(place_addon_package(install.addons, package_of(build_zip(good_entries()))));
  }
  EXPECT_EQ(snapshot(install.addons), before);
  EXPECT_TRUE(fs::is_symlink(install.addons / kName));
  EXPECT_EQ(snapshot(elsewhere), outside);

  // Placed: the link went, as a link; the folders it led to keep everything.
  ASSERT_TRUE(place_addon_package(install.addons, package_of(build_zip(good_entries()))));
  EXPECT_FALSE(fs::is_symlink(install.addons / kName));
  EXPECT_EQ(TempDir::read(install.addons / kName / "Core.lua"), "-- Core.lua\n");
  EXPECT_EQ(snapshot(elsewhere), outside);
  Tree now = snapshot(install.addons);
  for (const auto& [path, what] : now) EXPECT_FALSE(path.starts_with(".kv-")) << path;
}

TEST(AddonPlacement, AnEarlierFolderHoldingLinksIsRemovedWithoutFollowingThem) {
  Install install;
  const fs::path elsewhere = install.tmp / "elsewhere";
  TempDir::write(elsewhere / "Shared/Lib.lua", "-- shared\n");
  TempDir::write(elsewhere / "file.txt", "a file");
  // One link to a folder and one to a file, both inside the folder that gets replaced. A removal
  // that followed them would empty Shared or delete file.txt.
  fs::create_directory_symlink(elsewhere / "Shared", install.addons / kName / "Libs");
  fs::create_symlink(elsewhere / "file.txt", install.addons / kName / "file.txt");
  const Tree outside = snapshot(elsewhere);
  ASSERT_TRUE(place_addon_package(install.addons, package_of(build_zip(good_entries()))));
  EXPECT_EQ(snapshot(elsewhere), outside);
  EXPECT_FALSE(fs::exists(install.addons / kName / "Libs"));
}

TEST(VerifyAddonFolder, ChecksTheFolderAsTheGameSeesIt) {
  struct Case {
    const char* what;
    std::string toc;
    Outcome expected;
  };
  // The text names the listed file after backslashes have become slashes, so the line
  // Libs\Gone.lua is reported as Libs/Gone.lua.
  const auto missing = [](const std::string& line) {
    return fail(fmt::format("{} (listed in VI-Divav.toc) is missing or unreadable", line));
  };
  // An empty Outcome means success. "{toc}" stands for a path not known yet, because the temporary
  // folder is made inside the loop.
  const Case cases[] = {
      {"files, comments and empty lines", "## Interface: 16001\n# Gone.lua\n\n## Title: Gone\nCore.lua\n", {}},
      {"line feeds after carriage returns", "## Title: x\r\n## Interface: 16001\r\nCore.lua\r\n", {}},
      {"white space around a file", "## Interface: 16001\n  Core.lua\t \n", {}},
      {"a sub-folder", "## Interface: 16001\nLibs\n", {}},
      {"backslashes", "## Interface: 16001\nLibs\\Lib.lua\n", {}},
      {"a missing file behind backslashes", "## Interface: 16001\nLibs\\Gone.lua\n", missing("Libs/Gone.lua")},
      {"a missing file", "## Interface: 16001\nCore.lua\nGone.lua\n", missing("Gone.lua")},
      // Joined as text, a leading slash still means a file of the addon.
      {"a leading slash", "## Interface: 16001\n/Core.lua\n", {}},
      {"a path outside the folder", "## Interface: 16001\n/etc/hostname\n", missing("/etc/hostname")},
      {"a named pipe is never opened", "## Interface: 16001\npipe\n", missing("pipe")},
      {"no interface line", "## Title: x\nCore.lua\n", std::unexpected("{toc} has no ## Interface line")},
      {"an indented interface line", " ## Interface: 16001\nCore.lua\n", std::unexpected("{toc} has no ## Interface line")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path folder = tmp / kName;
    const fs::path toc = folder / (kName + ".toc");
    TempDir::write(toc, c.toc);
    TempDir::write(folder / "Core.lua", "-- core\n");
    TempDir::write(folder / "Libs/Lib.lua", "-- lib\n");
    // Opening a pipe that has no writer blocks, so a check that opened it for reading would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
    Outcome expected = c.expected;
    if (!expected && expected.error().starts_with("{toc}")) expected = fail(toc.string() + expected.error().substr(5));
    EXPECT_EQ(verify_addon_folder(folder, kName), expected);
  }

  // Found by its listed name, letter case included, and only with its TOC.
  TempDir tmp;
  // The folder differs from kName in letter case alone. On a file system that ignores case,
  // opening the path would still work, so the name has to be compared with the listing of the
  // parent.
  TempDir::write(tmp / "vi-divav" / (kName + ".toc"), "## Interface: 16001\n");
  EXPECT_EQ(verify_addon_folder(tmp / kName, kName),
            Outcome(fail(fmt::format("VI-Divav is not listed in {}", tmp.path().string()))));
  // Both spellings now exist, so the name is found and the missing TOC is the next thing to fail.
  fs::create_directories(tmp / kName);
  EXPECT_EQ(verify_addon_folder(tmp / kName, kName),
            Outcome(fail(fmt::format("{}/VI-Divav/VI-Divav.toc is not readable by this user (No such file or directory): "
                                     "WoW would not see VI-Divav",
                                     tmp.path().string()))));
  // A path of one part has an empty parent, so nothing follows "in " in the text.
  EXPECT_EQ(verify_addon_folder(kName, kName), Outcome(fail("VI-Divav is not listed in ")));
}

TEST(NormalizePermissions, FoldersAndFilesDownTheTreeAndLinksLeftAlone) {
  TempDir tmp;
  const fs::path root = tmp / "VI-Divav";
  TempDir::write(root / "a/b/deep.lua", "x");
  TempDir::write(root / "top.lua", "x");
  TempDir::write(tmp / "outside/private.txt", "x");
  // chmod follows links, so a walk that applied it to a link would change the file behind it.
  // These tight modes on the outside folder and file make that visible.
  ASSERT_EQ(::chmod((tmp / "outside/private.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((tmp / "outside").c_str(), 0700), 0);
  fs::create_symlink(tmp / "outside/private.txt", root / "link.txt");
  fs::create_directory_symlink(tmp / "outside", root / "a/linked");
  // The modes start out too narrow in some places and too wide in others: a file at 0700 must gain
  // reading for others and lose execution, and one at 0666 must lose writing for others.
  ASSERT_EQ(::chmod((root / "a/b/deep.lua").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "top.lua").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((root / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "a").c_str(), 0777), 0);

  normalize_permissions_recursive(root);
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "a"), 0755u);
  EXPECT_EQ(mode_of(root / "a/b"), 0755u);
  EXPECT_EQ(mode_of(root / "a/b/deep.lua"), 0644u);
  EXPECT_EQ(mode_of(root / "top.lua"), 0644u);
  EXPECT_EQ(mode_of(tmp / "outside"), 0700u);
  EXPECT_EQ(mode_of(tmp / "outside/private.txt"), 0600u);
}

}  // namespace
}  // namespace kv
