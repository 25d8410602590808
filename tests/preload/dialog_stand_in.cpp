// Loaded into the built app by a test (LD_PRELOAD): the dialog tool the app starts
// ("/usr/bin/osascript", which this system lacks) is started as the program KV_DIALOG_STAND_IN
// names instead, with the same arguments, so the app's questions, OK dialogs and notices reach a
// stand-in the test wrote.
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char* program_for(const char* path) {
  const char* stand_in = getenv("KV_DIALOG_STAND_IN");
  if (stand_in != nullptr && *stand_in != '\0' && strcmp(path, "/usr/bin/osascript") == 0) return stand_in;
  return path;
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
  static const Spawn next = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
  return next(pid, program_for(path), actions, attr, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
  static const Spawn next = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  return next(pid, program_for(file), actions, attr, argv, envp);
}
