#pragma once
// Runs a test's step in a folder of its own as the working folder, so that anything written
// against a relative path lands where the test can see it (and nowhere else).
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kv::testing {

class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    before_ = std::filesystem::current_path(ec);
    std::filesystem::create_directories(folder, ec);
    entered_ = !before_.empty() && ::chdir(folder.c_str()) == 0;
  }
  ~ScopedWorkingFolder() {
    if (entered_) (void)::chdir(before_.c_str());
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  // False when the folder could not be entered; the test must not go on then.
  bool entered() const { return entered_; }

 private:
  std::filesystem::path before_;
  bool entered_ = false;
};

}  // namespace kv::testing
