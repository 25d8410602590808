// Loaded into the built app by a test (LD_PRELOAD): the process ends with SIGKILL right after the
// first rename whose target's file name matches the pattern in KV_END_AT_RENAME, as a crash or a
// power cut would end it there. Nothing after that rename runs.
#include <dlfcn.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = next(from, to);
  const char* pattern = getenv("KV_END_AT_RENAME");
  if (result == 0 && pattern != nullptr && *pattern != '\0') {
    const char* slash = strrchr(to, '/');
    if (fnmatch(pattern, slash ? slash + 1 : to, 0) == 0) raise(SIGKILL);
  }
  return result;
}
