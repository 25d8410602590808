#pragma once
// Small file facts the engine asks about combat logs and SavedVariables files, and the listing
// of a Logs folder's combat logs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The file's modification time in whole Unix seconds; 0 when its metadata cannot be read or the
// time lies before 1970.
int64_t file_mtime_unix_secs(const std::filesystem::path& path);
// The last component as text (invalid UTF-8 replaced), empty when the path has none.
std::string file_name_lossy(const std::filesystem::path& path);

// The next combat log of the folder walk: a regular file (a link to one counts) whose name, its
// ASCII letters lowered, starts with "wowcombatlog" and ends with ".txt". Entries that cannot
// be read are passed over; nothing once the walk is done.
std::optional<std::filesystem::path> combat_log_dir_iter_next(std::filesystem::directory_iterator& it);
// The folder's combat logs, oldest first (modification second, then path); empty when the
// folder cannot be listed.
std::vector<std::filesystem::path> list_combat_log_files(const std::filesystem::path& folder);

}  // namespace kv
