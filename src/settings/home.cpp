/*
 * Works out where the app keeps its files and does small file operations for the rest of the app.
 * The path functions only compute; folders come into being in ensure_dir, which first asks the
 * home's gate for a pass and returns the gate's outcome when refused. The two looking functions
 * turn a failure into a plain answer, false or a shorter list, instead of an error.
 */
#include "settings/home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/home_gate.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "settings/log.hpp"

#include <fmt/core.h>

namespace kv {

namespace fs = std::filesystem;

fs::path app_home_dir() {
  auto& p = platform::current();
  // An empty KV_HOME still counts as set: the home is then the empty path, and control_file_path
  // gives plain "control.json" in the working directory.
  if (auto home = p.env("KV_HOME")) return fs::path(*home);
  if (auto user = platform::home_folder()) return *user / "Library/Application Support" / kDisplayName;
  return fs::path(".korvane");
}

fs::path control_file_path() { return app_home_dir() / "control.json"; }

Outcome ensure_dir(const fs::path& path) {
  // Held until the return, so the folder is created and checked under one pass.
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  // create_directories is content with an existing non-folder only in some versions.
  if (!fs::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Outcome rename_file(const fs::path& from, const fs::path& to) { return rename_path(from, to); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> file_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.ends_with(".json.gz")) names.push_back(std::move(name));
  }
  return names;
}

fs::path broken_copy_path(const fs::path& path) { return path.string() + ".broken"; }
fs::path broken_copy_temp_path(const fs::path& path) { return path.string() + ".broken.tmp"; }

Outcome keep_broken_copy(const fs::path& path, std::string_view bytes, std::string_view error,
                         std::optional<unsigned> mode) {
  log_line(kWarn, fmt::format("{} is unreadable ({}); starting fresh and keeping a copy", path.string(), error));
  const fs::path broken = broken_copy_path(path);
  // Written whole before it takes its name.
  AtomicWriteOptions copy;
  // In the same folder as the copy, so the rename stays on one volume: "state.json" goes through
  // "state.json.broken.tmp".
  copy.temp_path = broken_copy_temp_path(path);
  copy.mode = mode;
  return write_file_atomic(broken, bytes, copy);
}

}  // namespace kv
