#include "platform/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "platform/file_times.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

namespace {

// Permission bits only: a set-id bit copied from a downloaded bundle could hand its files more
// rights than the user meant to give them.
constexpr mode_t kPermissionBits = 0777;

Outcome system_fail() { return fail(errno_text(errno)); }

Outcome write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_fail();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Outcome copy_regular_file(const fs::path& from, const fs::path& to) {
  // Checked on the open file, so nothing can swap a pipe in after the caller looked.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return system_fail();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(std::string(kNotRegularFileText));
  }
  // Private until its bits are set, and never through a link someone placed under the new name.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  Outcome result;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = system_fail();
      break;
    }
    if (n == 0) break;
    if (result = write_all(out, buf, static_cast<std::size_t>(n)); !result) break;
  }
  if (result && ::fchmod(out, st.st_mode & kPermissionBits) != 0) result = system_fail();
  const timespec times[2] = {access_time(st), modification_time(st)};
  if (result && ::futimens(out, times) != 0) result = system_fail();
  if (::close(out) != 0 && result) result = system_fail();
  ::close(in);
  return result;
}

Outcome copy_node(const fs::path& from, const fs::path& to, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st)) != 0) return system_fail();
  const timespec times[2] = {access_time(st), modification_time(st)};

  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return fail(ec.message());
    fs::create_symlink(target, to, ec);
    if (ec) return fail(ec.message());
    // A link's own bits mean nothing here; its time is kept.
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_regular_file(from, to);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kNotRegularFileText));

  // Writable by us while it fills; its own bits once everything is inside.
  if (::mkdir(to.c_str(), 0700) != 0) return system_fail();
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path name = it->path().filename();
    if (auto copied = copy_node(from / name, to / name, false); !copied) return copied;
  }
  if (ec) return fail(ec.message());
  if (::chmod(to.c_str(), st.st_mode & kPermissionBits) != 0) return system_fail();
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return system_fail();
  return {};
}

}  // namespace

Outcome copy_tree_in_process(const fs::path& from, const fs::path& to) { return copy_node(from, to, true); }

}  // namespace kv::platform
