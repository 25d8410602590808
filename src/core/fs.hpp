#pragma once
// File helpers shared across the app.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/constants.hpp"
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
  // With `fsync`: the ordering flush alone (see set_ordered_flush), for a file that a later full
  // flush makes durable.
  bool ordered_only = false;
  // Flush the target's folder after the rename, so the new name survives a power cut (without
  // it the folder may come back holding the old file).
  bool fsync_folder = false;
  bool remove_temp_on_failure = true;
  // Create missing parent folders of the target first.
  bool create_parents = true;
};

// Writes bytes to a temporary sibling and renames it over the target, so the target never holds
// a half-written file. The error is the failing step's system text, or the home gate's refusal
// (core/home_gate.hpp), as for rename_path and remove_tree below.
Outcome write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const AtomicWriteOptions& options = {});

// Writes all the bytes to an open file. `written_before` is how many bytes earlier calls wrote
// to the same file, so an injected fault strikes at the same place of the file however the
// writes are cut up.
Outcome write_fd_all(int fd, std::string_view bytes, std::uint64_t written_before = 0);

// Tests make the file writers' writes fail part-way, as a full disk would: after
// `fail_after_bytes` bytes of a file every write fails with `error` (an errno value).
// Process-wide.
struct WriteFault {
  std::size_t fail_after_bytes = 0;
  int error = 0;
};
void inject_write_fault(std::optional<WriteFault> fault);

// The target with its extension replaced by "tmp" (".tmp" added when it has none).
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Error texts of the readers below, besides the system's own.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::string_view kTooLargeText = "too large";

// Opens a file to read it, by the rules of read_file below: only a regular file, opened without
// blocking. The caller closes the descriptor.
Result<int> open_regular_file(const std::filesystem::path& path);

// Flushes a folder's entries to the disk, so a rename into it survives a power cut. Best effort.
// `ordered_only`: the ordering flush, for a folder that a later full flush makes durable.
void flush_folder(const std::filesystem::path& folder, bool ordered_only = false);

// The flush that carries a file's data to the disk, for the writers above and flush_folder. The
// platform seam sits above core and hands in its own; until it does, fsync.
using FullFlush = Outcome (*)(int fd);
void set_full_flush(FullFlush flush);
// The flush that only keeps order: what it flushes reaches the disk before anything written after
// it, though perhaps not yet when it returns; the next full flush of the same disk makes it
// durable. Where the system has no cheaper form, a full flush. Handed in like the full flush.
void set_ordered_flush(FullFlush flush);

// Renames a file over an existing target; the error is the system's text. The writers above move
// their temporary files into place with it. Handed in by the platform seam like the flush; until
// it is, rename(2).
Outcome rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
using RenameFn = Outcome (*)(const std::filesystem::path& from, const std::filesystem::path& to);
void set_rename(RenameFn rename);

// The whole file, or an error. Only a regular file is read (a link to one is fine): a named pipe,
// a device or a link to either is "not a regular file" (it is opened without blocking, and the
// check is made on the open file, so nothing can swap it in between), a folder is the system's
// "Is a directory". A file of more than `cap` bytes is "too large": known from its declared size
// before a byte is read, or once reading goes past the cap should the file grow meanwhile.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap = kReadFileCap);
// At most `limit` bytes of the file, the rest left unread; refuses what read_file refuses, but
// never for its size.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);

// Whether anything is at the path, a broken link included (a link is not followed).
bool something_at(const std::filesystem::path& path);

// Removes the path with everything inside, quietly. A link, at the top or inside, goes as the
// link itself; what it points to stays.
void remove_tree(const std::filesystem::path& path);

// The text of an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace kv
