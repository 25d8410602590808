#pragma once
// File permission helpers for tests of files that must stay private.
#include <sys/stat.h>

#include <filesystem>

namespace kv::testing {

// The permission bits of a path, 0 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for the lifetime of the object.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

}  // namespace kv::testing
