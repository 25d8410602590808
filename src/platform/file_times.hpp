#pragma once
// A file's access and modification times from its status, to the nanosecond. Linux and macOS name
// the members of `struct stat` apart (st_atim and st_atimespec); callers take the times from here.
#include <sys/stat.h>

#include <ctime>

namespace kv::platform {

inline timespec access_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

inline timespec modification_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

}  // namespace kv::platform
