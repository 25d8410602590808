// The host's children: each gets standard input, output and error and no other descriptor of this
// process, also one that is not close-on-exec (as an accepted connection is for a moment); and a
// child past its limit is ended together with what it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_alive;
using testing::TempDir;

int pid_in(const fs::path& file) {
  const std::string text = TempDir::read(file);
  return text.empty() ? 0 : std::stoi(text);
}

// The descriptor `fd` is the write end of a pipe that is not close-on-exec for the life of the
// object; what was at that number before comes back afterwards.
class OpenPipeAt {
 public:
  explicit OpenPipeAt(int fd) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 100)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    // Both ends out of the way first: the pipe itself may have been given that number.
    read_end_ = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 100);
    const int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 100);
    ::close(ends[0]);
    ::close(ends[1]);
    // The copy that dup2 makes is not close-on-exec.
    placed_ = read_end_ >= 0 && write_end >= 0 && ::dup2(write_end, fd_) == fd_;
    if (write_end >= 0) ::close(write_end);
  }
  ~OpenPipeAt() {
    ::close(fd_);
    if (saved_ >= 0) {
      (void)::dup2(saved_, fd_);
      ::close(saved_);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }
  OpenPipeAt(const OpenPipeAt&) = delete;
  OpenPipeAt& operator=(const OpenPipeAt&) = delete;
  bool placed() const { return placed_; }

 private:
  int fd_;
  int saved_;
  int read_end_ = -1;
  bool placed_ = false;
};

// What each way of starting a child shows it at descriptor `fd`: never what this process has there.
void children_do_not_see(int fd) {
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
}

TEST(HostChildren, InheritNoDescriptorButTheStandardStreams) {
  // The first number past standard error, where a descriptor opened on another thread most
  // likely lands, and one far above it.
  for (const int fd : {3, 40}) {
    SCOPED_TRACE(fd);
    OpenPipeAt open_pipe(fd);
    ASSERT_TRUE(open_pipe.placed());
    children_do_not_see(fd);
  }
}

// A child past its limit is ended with everything it started: a grandchild that keeps the output
// open and a child that waits for it are both gone, and the call returns, shortly after the limit.
TEST(HostChildren, PastTheLimitTheChildAndWhatItStartedAreEnded) {
  TempDir dir;
  const fs::path child_pid = dir / "child", grandchild_pid = dir / "grandchild";
  const std::string script = fmt::format("echo $$ > '{}'; sleep 120 & echo $! > '{}'; wait", child_pid.string(),
                                         grandchild_pid.string());
  std::promise<Result<platform::ChildResult>> ran;
  auto result = ran.get_future();
  std::thread runner([&] { ran.set_value(platform::host().run_with_limit({"/bin/sh", "-c", script}, 500ms)); });
  const bool returned = result.wait_for(20s) == std::future_status::ready;
  const int child = pid_in(child_pid), grandchild = pid_in(grandchild_pid);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(returned) << "run_with_limit has not returned 20 s after its limit of 500 ms";
  if (!returned) {
    // Frees the call, so the test ends.
    (void)::kill(grandchild, SIGKILL);
    (void)::kill(child, SIGKILL);
  }
  runner.join();
  const auto r = result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_status, -1);
  // The grandchild's new parent may take a moment to collect it.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(process_alive(grandchild)) << "the grandchild outlived the limit";
  if (process_alive(grandchild)) (void)::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace kv
