#pragma once
// A process that counts as a running Korvane to a start, an uninstall or a self-install: its
// executable bears the app's file name (`sleep`, copied under that name once per test run). The
// pid that control.json names must be one, or the file counts as a leftover.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace kv::testing {

inline const std::filesystem::path& korvane_named_sleep() {
  static TempDir folder;
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = folder.path() / "korvane";
    std::filesystem::copy_file("/bin/sleep", p);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }();
  return path;
}

class KorvaneStandIn {
 public:
  KorvaneStandIn() : process_(korvane_named_sleep().string(), {"600"}) {
    if (!process_.started()) throw std::runtime_error("the Korvane stand-in did not start");
  }
  int pid() const { return process_.pid(); }
  // Ends it and reaps it.
  void end() {
    process_.send_signal(SIGKILL);
    (void)process_.wait_for(std::chrono::seconds(5));
  }
  // Ends it without reaping it: it waits as a zombie until this object goes.
  void kill_unreaped() {
    process_.send_signal(SIGKILL);
    for (int i = 0; i < 500 && process_alive(pid()); ++i) ::usleep(2000);
  }

 private:
  Child process_;
};

}  // namespace kv::testing
