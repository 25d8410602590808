// The host's children: each gets standard input, output and error and no other descriptor of this
// process, also one that is not close-on-exec (as an accepted connection is for a moment).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(HostChildren, InheritNoDescriptorButTheStandardStreams) {
  int open_pipe[2];
  ASSERT_EQ(::pipe(open_pipe), 0);  // not close-on-exec
  const int fd = open_pipe[1];
  std::error_code ec;
  const std::string pipe_name = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string();
  ASSERT_FALSE(ec) << ec.message();
  // The shell names what its descriptor of that number is, when it has one.
  const std::string show = fmt::format("readlink /proc/$$/fd/{}; true", fd);
  TempDir dir;
  const fs::path shown = dir / "shown";
  const struct {
    const char* name;
    std::function<std::string()> child_sees;
  } cases[] = {
      {"run", [&] { return platform::host().run({"/bin/sh", "-c", show}).value().out; }},
      {"run_with_limit", [&] { return platform::host().run_with_limit({"/bin/sh", "-c", show}, 20s).value().out; }},
      {"spawn_detached",
       [&] {
         const std::string into = fmt::format("{{ {}; }} > '{}.part' && mv '{}.part' '{}'", show, shown.string(),
                                              shown.string(), shown.string());
         EXPECT_TRUE(platform::host().spawn_detached({"/bin/sh", "-c", into}));
         for (int i = 0; i < 400 && !fs::exists(shown); ++i) std::this_thread::sleep_for(50ms);
         return TempDir::read(shown);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.child_sees().find(pipe_name), std::string::npos) << pipe_name;
  }
  EXPECT_TRUE(fs::exists(shown)) << "the detached child ran";
  ::close(open_pipe[0]);
  ::close(open_pipe[1]);
}

}  // namespace
}  // namespace kv
