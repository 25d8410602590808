#pragma once
// The combat-log archive: finished logs whose summaries have all been sent are compressed into
// the Logs folder's "Korvane-archive" folder (one zstd frame per log, level 9) or deleted, as the
// log_archive setting asks, and archives past the retention time are removed. The step itself is
// archive_combat_logs (engine/engine.hpp); the pieces here are what it builds on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace kv {

inline constexpr std::string_view kArchiveFolderName = "Korvane-archive";
inline constexpr int kArchiveZstdLevel = 9;
// A log untouched for this long is no longer being written.
inline constexpr int64_t kArchiveMinAgeSecs = 3600;
inline constexpr int64_t kRetentionDaySecs = 86400;

// The retention time of logs and archives: max(days, 1) days, in seconds.
constexpr int64_t log_retention_secs(uint32_t days) {
  return int64_t{days > 0 ? days : 1u} * kRetentionDaySecs;
}

// "<log's name>.zst" in the archive folder.
std::filesystem::path archive_path_for(const std::filesystem::path& log, const std::filesystem::path& archive_folder);

// Compresses the log into its archive in `archive_folder` (created with its parents): streamed
// through fixed buffers into "<name>.zst.tmp", flushed to the disk, checked by decompressing it
// again against the log's size, given the log's modification time, then renamed over
// "<name>.zst". On failure the temporary file is removed and nothing lands under the final
// name. The log itself is only read.
Outcome compress_log_to_archive(const std::filesystem::path& log, const std::filesystem::path& archive_folder);

// Decompresses a zstd file through fixed buffers, handing the bytes to `sink` (when given) piece
// by piece; the number of bytes. Fails on a damaged or cut-off file, an empty one, and, once it
// gives more than `limit` bytes, on one longer than expected.
Result<uint64_t> zstd_decompress_file(const std::filesystem::path& file,
                                      const std::function<void(std::string_view)>& sink = {},
                                      uint64_t limit = UINT64_MAX);

// Tests: runs once an archive's temporary file is written and closed, just before it is checked.
// Process-wide; none removes it.
void set_archive_check_hook(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace kv
