#include "combatlog/log_files.hpp"

#include <sys/stat.h>

#include "core/text.hpp"

namespace kv {

int64_t file_mtime_unix_secs(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::string file_name_lossy(const std::filesystem::path& path) { return utf8_lossy(path.filename().native()); }

}  // namespace kv
