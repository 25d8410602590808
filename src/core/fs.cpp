#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/home_gate.hpp"

namespace kv {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

fs::path temp_sibling(const fs::path& target) {
  fs::path t = target;
  t.replace_extension("tmp");
  return t;
}

namespace {

std::mutex g_fault_mutex;
std::optional<WriteFault> g_fault;
std::atomic<FullFlush> g_full_flush{nullptr};
std::atomic<FullFlush> g_ordered_flush{nullptr};
std::atomic<RenameFn> g_rename{nullptr};

Outcome plain_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

Outcome full_flush(int fd) {
  if (FullFlush flush = g_full_flush.load(std::memory_order_acquire)) return flush(fd);
  return plain_fsync(fd);
}

Outcome ordered_flush(int fd) {
  if (FullFlush flush = g_ordered_flush.load(std::memory_order_acquire)) return flush(fd);
  return plain_fsync(fd);
}

}  // namespace

Outcome write_fd_all(int fd, std::string_view bytes, std::uint64_t written_before) {
  {
    std::lock_guard l(g_fault_mutex);
    if (g_fault) {
      const std::uint64_t room =
          written_before >= g_fault->fail_after_bytes ? 0 : g_fault->fail_after_bytes - written_before;
      if (bytes.size() > room) {
        if (room > 0) (void)!::write(fd, bytes.data(), static_cast<std::size_t>(room));
        return fail(errno_text(g_fault->error));
      }
    }
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Best effort: by now the new file is whole and in place, and only its surviving a power cut is
// in doubt. A failure here is not the caller's to mend, and reporting it would have the caller
// treat a save that took place as one that did not.
void flush_folder(const fs::path& folder, bool ordered_only) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)(ordered_only ? ordered_flush(fd) : full_flush(fd));
  ::close(fd);
}

namespace {

void flush_folder_of(const fs::path& target, bool ordered_only) {
  flush_folder(target.has_parent_path() ? target.parent_path() : fs::path("."), ordered_only);
}

}  // namespace

void set_full_flush(FullFlush flush) { g_full_flush.store(flush, std::memory_order_release); }

void set_ordered_flush(FullFlush flush) { g_ordered_flush.store(flush, std::memory_order_release); }

void set_rename(RenameFn rename) { g_rename.store(rename, std::memory_order_release); }

namespace {

Outcome rename_through_seam(const fs::path& from, const fs::path& to) {
  if (RenameFn rename = g_rename.load(std::memory_order_acquire)) return rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Outcome rename_path(const fs::path& from, const fs::path& to) {
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  return rename_through_seam(from, to);
}

void inject_write_fault(std::optional<WriteFault> fault) {
  std::lock_guard l(g_fault_mutex);
  g_fault = fault;
}

Outcome write_file_atomic(const fs::path& target, std::string_view bytes,
                          const AtomicWriteOptions& options) {
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  if (options.create_parents && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const fs::path temp = options.temp_path ? *options.temp_path : temp_sibling(target);
  const mode_t create_mode = options.mode ? static_cast<mode_t>(*options.mode) : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return fail(errno_text(errno));
  auto give_up = [&](std::string text) -> Outcome {
    ::close(fd);
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  // An existing temporary file keeps its old bits through O_CREAT, and the umask may have
  // loosened nothing but tightened the requested ones: set them exactly before any byte lands.
  if (options.mode && ::fchmod(fd, static_cast<mode_t>(*options.mode)) != 0)
    return give_up(errno_text(errno));
  if (auto w = write_fd_all(fd, bytes); !w) return give_up(w.error());
  if (options.fsync) {
    if (auto s = options.ordered_only ? ordered_flush(fd) : full_flush(fd); !s) return give_up(s.error());
  }
  if (::close(fd) != 0) {
    const int err = errno;
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return fail(errno_text(err));
  }
  if (auto moved = rename_through_seam(temp, target); !moved) {
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return moved;
  }
  if (options.fsync_folder) flush_folder_of(target, options.ordered_only);
  return {};
}

namespace {

// Opens a file to read only when it is a regular file (see read_file).
Result<int> open_regular(const fs::path& path, struct stat& st) {
  // A folder, pipe or device is turned away before it is opened where possible: opening some
  // devices does something by itself.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFileText));
  }
  // O_NONBLOCK: a pipe put in place after that look must not hang the open; O_NOCTTY: a terminal
  // must not become ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string(kNotRegularFileText));
  }
  return fd;
}

// Reads up to `limit` bytes; with `over_is_error`, a file holding more than `limit` bytes fails
// "too large" instead of being cut.
Result<std::string> read_regular(const fs::path& path, std::size_t limit, bool over_is_error) {
  struct stat st {};
  auto opened = open_regular(path, st);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = *opened;
  const std::size_t declared = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (over_is_error && declared > limit) {
    ::close(fd);
    return fail(std::string(kTooLargeText));
  }
  std::string out;
  // The declared size is only a hint (the file may shrink or grow), and never more than the limit.
  out.reserve(std::min(declared, limit));
  char buf[65536];
  for (;;) {
    const std::size_t room = limit - out.size();
    // One byte past the limit tells a file that grew beyond it from one that ends there.
    const std::size_t want = over_is_error ? (room >= sizeof buf ? sizeof buf : room + 1)
                                           : std::min(sizeof buf, room);
    if (want == 0) break;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      ::close(fd);
      return fail(std::string(kTooLargeText));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<int> open_regular_file(const fs::path& path) {
  struct stat st {};
  return open_regular(path, st);
}

Result<std::string> read_file_limited(const fs::path& path, std::size_t limit) {
  return read_regular(path, limit, false);
}

Result<std::string> read_file(const fs::path& path, std::size_t cap) { return read_regular(path, cap, true); }

bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void remove_tree(const std::filesystem::path& path) {
  const HomeGatePass pass;
  if (!pass) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace kv
