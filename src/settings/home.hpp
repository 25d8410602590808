#pragma once
// The app home folder and the small file operations used across the app.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kv {

// KV_HOME when set (exactly as set, also empty or relative), else
// ~/Library/Application Support/Korvane, else ".korvane". Computed afresh at every call; creates
// nothing.
std::filesystem::path app_home_dir();
// <home>/control.json: how other processes find the running instance's control server.
std::filesystem::path control_file_path();

// Creates the folder and its missing parents (0777 before the umask); an existing folder is fine.
Outcome ensure_dir(const std::filesystem::path& path);
// Renames a file, replacing an existing target.
Outcome rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// True when the path's metadata can be read (a broken link counts as absent).
bool path_exists(const std::filesystem::path& path);
// Names of the folder's entries that end in ".json.gz", in the order the system lists them.
std::vector<std::string> file_names_in(const std::filesystem::path& folder);

// For a file of the app's own that cannot be parsed and is started afresh (settings.json,
// state.json, the secrets file): logs the WARN line with the reader's error and keeps an identical
// copy beside it, named with ".broken" added ("settings.json.broken"). `mode` sets the copy's
// permission bits from its creation, for a copy that must stay private. The error is the copy's.
Outcome keep_broken_copy(const std::filesystem::path& path, std::string_view bytes, std::string_view error,
                         std::optional<unsigned> mode = std::nullopt);
// The names keep_broken_copy writes: the copy, and the temporary file it is written to first.
std::filesystem::path broken_copy_path(const std::filesystem::path& path);
std::filesystem::path broken_copy_temp_path(const std::filesystem::path& path);

}  // namespace kv
