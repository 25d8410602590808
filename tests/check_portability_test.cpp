// tools/check-portability on small trees: a call only Linux has, outside the Linux host and with no
// guard naming the system, fails the check with its file and line; guarded calls, the host itself
// and comments pass, and so does this checkout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/find_program.hpp"
#include "support/repo_tool.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using testing::TempDir;

testing::ToolRun check_portability(const std::string& python, const std::string& repo) {
  return testing::run_repo_tool(python, "check-portability", repo);
}

TEST(CheckPortability, NamesEveryLinuxOnlyCallOutsideTheHostAndItsGuards) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const struct {
    std::string name, path, text;
    std::vector<std::string> named;  // "file:line" of each fault
  } cases[] = {
      {"portable calls", "src/ui/a.cpp", "int fd = ::accept(s, nullptr, nullptr);\n::pipe(fds);\n", {}},
      {"an accept4", "src/ui/a.cpp", "// takes one\nint fd = ::accept4(s, nullptr, nullptr, 0);\n", {"src/ui/a.cpp:2"}},
      {"a pipe2 and a flag", "src/platform/socket.cpp", "::pipe2(fds, 0);\nsend(fd, p, n, MSG_NOSIGNAL);\n",
       {"src/platform/socket.cpp:1", "src/platform/socket.cpp:2"}},
      {"a socket made close-on-exec at once", "src/install/install.cpp",
       "\n\nconst int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);\n", {"src/install/install.cpp:3"}},
      {"under a guard naming the system",
       "src/ui/a.cpp",
       "#if defined(__linux__)\nint fd = ::accept4(s, nullptr, nullptr, 0);\n#else\nint fd = ::accept(s, nullptr, nullptr);\n"
       "#endif\n",
       {}},
      {"in the other branch of a guard", "src/ui/a.cpp",
       "#ifdef __APPLE__\nint x = 0;\n#else\n::pipe2(fds, 0);\n#endif\n", {}},
      {"under a guard naming something else", "src/ui/a.cpp", "#ifdef MSG_NOSIGNAL\nint f = MSG_NOSIGNAL;\n#endif\n",
       {"src/ui/a.cpp:2"}},
      {"after the guard has ended", "src/ui/a.cpp", "#ifdef __linux__\n#endif\nmallopt(1, 2);\n", {"src/ui/a.cpp:3"}},
      {"in comments", "src/ui/a.cpp", "// no accept4 here\n/* nor pipe2\n   nor epoll_wait */\nint x = 0;\n", {}},
      {"the Linux host", "src/platform/host.cpp", "::pipe2(fds, 0);\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    TempDir::write(repo / "src/core/empty.hpp", "#pragma once\n");
    TempDir::write(repo / c.path, c.text);
    const testing::ToolRun run = check_portability(*python, repo.path().string());
    EXPECT_EQ(run.status, c.named.empty() ? 0 : 1) << run.out;
    for (const std::string& place : c.named) EXPECT_NE(run.out.find(place + ":"), std::string::npos) << run.out;
    std::size_t faults = 0;
    for (std::size_t at = 0; (at = run.out.find(" is Linux only", at)) != std::string::npos; ++at) ++faults;
    EXPECT_EQ(faults, c.named.size()) << run.out;
  }
  const testing::ToolRun real = check_portability(*python, KV_SOURCE_DIR);
  EXPECT_EQ(real.status, 0) << real.out;
}

}  // namespace
}  // namespace kv
