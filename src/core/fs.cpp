#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.hpp"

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

Outcome write_all(int fd, std::string_view bytes) {
  {
    std::lock_guard l(g_fault_mutex);
    if (g_fault) {
      if (bytes.size() > g_fault->fail_after_bytes) {
        (void)::write(fd, bytes.data(), g_fault->fail_after_bytes);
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

}  // namespace

void inject_write_fault(std::optional<WriteFault> fault) {
  std::lock_guard l(g_fault_mutex);
  g_fault = fault;
}

Outcome write_file_atomic(const fs::path& target, std::string_view bytes,
                          const AtomicWriteOptions& options) {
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
  if (auto w = write_all(fd, bytes); !w) return give_up(w.error());
  if (options.fsync) {
    if (auto s = platform::current().full_fsync(fd); !s) return give_up(s.error());
  }
  if (::close(fd) != 0) {
    const int err = errno;
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<std::string> read_file_limited(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(errno_text(EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  return read_file_limited(path, static_cast<std::size_t>(-1));
}

}  // namespace kv
