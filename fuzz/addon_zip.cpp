// An addon package's archive comes from a download: any bytes, placed as the package of one
// addon into an AddOns folder that already holds an earlier version, give success or a text,
// never a crash or a hang, and:
// - nothing is written outside the AddOns folder (it lies a few levels below the sandbox, and
//   every level holds only the next one afterwards);
// - no ".kv-staging-" or ".kv-old-" folder remains;
// - the bytes written to files stay within the package allowance, counted by the kernel;
// - on a failure the earlier addon folder is there byte for byte; on success the new one passes
//   the game's check, with folders 0755 and files 0644.
// Seeds: fuzz/seeds/addon_zip, small archives made with tests/support/zip_builder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "addons/packages.hpp"
#include "addons/placement.hpp"
#include "core/fs.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

const char* const kAddon = "VI-Divav";

const std::map<std::string, std::string>& earlier_files() {
  static const std::map<std::string, std::string> files{
      {"VI-Divav.toc", "## Interface: 16001\n## Version: 0.4.0\nCore.lua\n"},
      {"Core.lua", "-- the earlier version\n"},
  };
  return files;
}

// The bytes this process has written with write(2) and its kin so far.
std::uint64_t bytes_written_so_far() {
  auto io = kv::read_file("/proc/self/io", 4096);
  if (!io) fault("cannot read /proc/self/io");
  const auto at = io->find("wchar: ");
  if (at == std::string::npos) fault("no wchar in /proc/self/io");
  return std::strtoull(io->c_str() + at + 7, nullptr, 10);
}

// The only entry of a folder, or empty when it holds none or more than one.
std::string only_entry(const fs::path& folder, std::size_t& count) {
  count = 0;
  std::string name;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
    name = it->path().filename().string();
  }
  if (ec) fault("cannot list a sandbox folder");
  return count == 1 ? name : std::string();
}

void check_modes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fault("an unpacked entry cannot be read");
  if (S_ISLNK(st.st_mode)) fault("a link was unpacked");
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) != 0755) fault("a folder is not 0755");
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) check_modes(it->path());
    return;
  }
  if (!S_ISREG(st.st_mode)) fault("something else than a file or folder was unpacked");
  if ((st.st_mode & 07777) != 0644) fault("a file is not 0644");
}

// A fresh folder under the temporary folder, removed when the fuzzer ends.
struct Sandbox {
  fs::path root;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "kv-fuzz-addon-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fault("mkdtemp");
    root = tmpl;
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sandbox sandbox;
  const fs::path& root = sandbox.root;
  const fs::path game = root / "one" / "two";
  const fs::path addons = game / "AddOns";
  std::error_code ec;
  fs::remove_all(root / "one", ec);
  fs::create_directories(addons / kAddon, ec);
  if (ec) fault("cannot make the sandbox");
  for (const auto& [name, bytes] : earlier_files())
    if (!kv::write_file_atomic(addons / kAddon / name, bytes)) fault("cannot write the earlier addon");

  kv::AddonPackage package;
  package.spec.name = kAddon;
  package.bytes.assign(reinterpret_cast<const char*>(data), size);
  const std::uint64_t before = bytes_written_so_far();
  const kv::Outcome placed = kv::place_addon_package(addons, package);
  const std::uint64_t written = bytes_written_so_far() - before;
  if (written > kv::kMaxAddonUnpackedBytes) fault("more bytes were written than the allowance");

  std::size_t count = 0;
  if (only_entry(root, count) != "one") fault("something was written beside the sandbox's first level");
  if (only_entry(root / "one", count) != "two") fault("something was written beside the game folder");
  if (only_entry(game, count) != "AddOns") fault("something was written beside the AddOns folder");
  if (only_entry(addons, count) != kAddon) fault("a staging or old folder remains, or another folder was made");

  if (placed) {
    if (!kv::verify_addon_folder(addons / kAddon, kAddon)) fault("a placed addon does not verify");
    check_modes(addons / kAddon);
  } else {
    if (placed.error().empty()) fault("an empty error text");
    std::size_t files = 0;
    for (fs::directory_iterator it(addons / kAddon, ec), end; !ec && it != end; it.increment(ec)) ++files;
    if (files != earlier_files().size()) fault("the earlier addon folder changed");
    for (const auto& [name, bytes] : earlier_files()) {
      auto now = kv::read_file(addons / kAddon / name);
      if (!now || *now != bytes) fault("a file of the earlier addon changed");
    }
  }
  return 0;
}
