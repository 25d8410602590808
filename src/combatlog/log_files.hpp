#pragma once
// Small file facts the engine asks about combat logs and SavedVariables files.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kv {

// The file's modification time in whole Unix seconds; 0 when its metadata cannot be read or the
// time lies before 1970.
int64_t file_mtime_unix_secs(const std::filesystem::path& path);
// The last component as text (invalid UTF-8 replaced), empty when the path has none.
std::string file_name_lossy(const std::filesystem::path& path);

}  // namespace kv
