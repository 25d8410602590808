#pragma once
// File helpers shared across the app.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

struct AtomicWriteOptions {
  // Where the bytes go first; the target's extension replaced by "tmp" when not given.
  std::optional<std::filesystem::path> temp_path;
  // Permission bits given at creation, before the first byte is written (then kept exactly,
  // whatever the umask); the default is 0666 before the umask.
  std::optional<unsigned> mode;
  // Flush the data to the disk before the rename.
  bool fsync = false;
  bool remove_temp_on_failure = true;
  // Create missing parent folders of the target first.
  bool create_parents = true;
};

// Writes bytes to a temporary sibling and renames it over the target, so the target never holds
// a half-written file. The error is the failing step's system text.
Outcome write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const AtomicWriteOptions& options = {});

// Tests make the atomic writer's writes fail part-way, as a full disk would: after
// `fail_after_bytes` bytes every write fails with `error` (an errno value). Process-wide.
struct WriteFault {
  std::size_t fail_after_bytes = 0;
  int error = 0;
};
void inject_write_fault(std::optional<WriteFault> fault);

// The target with its extension replaced by "tmp" (".tmp" added when it has none).
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// The whole file, or the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);
// At most `limit` bytes of the file.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);

// The text of an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace kv
