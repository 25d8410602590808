#pragma once
// A test's own app home folder: a temporary folder named by KV_HOME through a fake platform.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/log.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kv::testing {

class AppHomeTest {
 public:
  AppHomeTest() : scope_(fake) {
    fake.set_env("KV_HOME", dir.path().string());
    fake.home = dir.path() / "user";
  }
  ~AppHomeTest() {
    // A copy that began to end in the test ends on a thread of its own, through this fake.
    wait_for_no_thread_named("ending");
    // A copy that lost its home in the test wrote only its end lines from then on.
    set_log_file_writes(LogFileWrites::All);
  }
  static void wait_for_no_thread_named(std::string_view name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto runs = [&] {
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (TempDir::read(task.path() / "comm") == std::string(name) + "\n") return true;
      return false;
    };
    while (runs() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::filesystem::path home() const { return dir.path(); }
  // The app.log lines written so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    const std::string text = TempDir::read(dir.path() / "app.log");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }

  TempDir dir;
  FakePlatform fake;

 private:
  platform::ScopedPlatform scope_;
};

}  // namespace kv::testing
