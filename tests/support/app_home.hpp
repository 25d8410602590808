#pragma once
// A test's own app home folder: a temporary folder named by KV_HOME through a fake platform.
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kv::testing {

class AppHomeTest {
 public:
  AppHomeTest() : scope_(fake) {
    fake.set_env("KV_HOME", dir.path().string());
    fake.home = dir.path() / "user";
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
