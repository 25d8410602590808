/*
 * Finds the combat logs of a folder and puts them in order of age. The listing pulls one path at a
 * time from the directory walk until it gives none, pairs each with its modification second, sorts
 * the pairs and hands back the paths alone. A folder that cannot be opened and a file whose time
 * cannot be read yield an empty list and a 0, not an error.
 */
#include "combatlog/log_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "platform/file_times.hpp"

namespace kv {

namespace fs = std::filesystem;

int64_t file_mtime_unix_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const timespec modified = platform::modification_time(st);
  if (modified.tv_sec < 0) return 0;
  return static_cast<int64_t>(modified.tv_sec);
}

std::string file_name_lossy(const fs::path& path) { return utf8_lossy(path.filename().native()); }

namespace {

bool is_combat_log_name(const std::string& lowered) {
  return lowered.size() >= 12 && lowered.starts_with("wowcombatlog") && lowered.ends_with(".txt");
}

}  // namespace

std::optional<fs::path> combat_log_dir_iter_next(fs::directory_iterator& it) {
  const fs::directory_iterator end;
  while (it != end) {
    fs::path path = it->path();
    std::error_code ec;
    // Moving on before the entry is judged lets every `continue` and the return leave the iterator
    // at the next entry; the path is copied first because the increment changes the entry.
    it.increment(ec);
    // A walk that cannot go on ends here; what it gave so far stands.
    if (ec) it = end;
    if (!is_combat_log_name(ascii_lower(file_name_lossy(path)))) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return path;
  }
  return std::nullopt;
}

std::vector<fs::path> list_combat_log_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<std::pair<int64_t, fs::path>> found;
  while (auto path = combat_log_dir_iter_next(it)) {
    const int64_t mtime = file_mtime_unix_secs(*path);
    found.emplace_back(mtime, std::move(*path));
  }
  // Pairs compare by time, then path, so files whose time reads as 0 come first.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [mtime, path] : found) out.push_back(std::move(path));
  return out;
}

}  // namespace kv
