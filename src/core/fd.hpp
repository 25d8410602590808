#pragma once
// A file descriptor that is closed when it goes.
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace kv {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, with the close's own outcome (a delayed write error shows here).
  Outcome close() {
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) return fail(errno_text(errno));
    return {};
  }
};

}  // namespace kv
