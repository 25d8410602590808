// tools/check-portability on small trees: a call, flag, member, variable, header, path or library
// name only Linux has, outside the Linux host and not in a branch that holds on Linux alone beside
// one for the other systems, fails the check with its file, line and name; such branches, the host
// itself, portable forms and comments pass, and so does this checkout.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/find_program.hpp"
#include "support/repo_tool.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Takes the root of a tree, either a temporary one or the checkout, and returns the tool's exit
// status with its output. The tests compare both.
testing::ToolRun check_portability(const std::string& python, const std::string& repo) {
  return testing::run_repo_tool(python, "check-portability", repo);
}

TEST(CheckPortability, NamesEveryLinuxOnlyCallOutsideTheHostAndItsGuards) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // Rows are filled by position, so the order of the fields matters.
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
      {"another file named for Linux", "src/platform/host_linux.cpp", "::pipe2(fds, 0);\n",
       {"src/platform/host_linux.cpp:1"}},
      {"a folder named for Linux", "src/platform/linux/host.cpp", "::pipe2(fds, 0);\n",
       {"src/platform/linux/host.cpp:1"}},
      {"a file's time under a guard naming the system", "src/core/a.cpp",
       "#if defined(__APPLE__)\nreturn st.st_mtimespec;\n#else\nreturn st.st_mtim;\n#endif\n", {}},
      {"a thread named on both systems", "src/core/a.cpp",
       "#if defined(__APPLE__)\npthread_setname_np(name);\n#else\npthread_setname_np(pthread_self(), name);\n#endif\n",
       {}},
      {"the portable forms", "src/core/a.cpp",
       "#include <sys/stat.h>\n#include \"core/linux_notes.hpp\"\npthread_setname_np(name.c_str());\n"
       "t = st.st_mtimespec;\nitems.splice(items.end(), more);\nlist->splice(at, more);\n"
       "#include <malloc/malloc.h>\n#include <machine/endian.h>\n::fsync(fd);\n::poll(fds, 2, 100);\n"
       "void* lib = dlopen(\"/usr/lib/libcurl.4.dylib\", RTLD_NOW);\nconst char* p = \"/proceeds\";\n"
       "const char* q = \"also.sorted\";\n",
       {}},
      // Only a branch that holds on Linux alone, beside one for the other systems, may use such a name.
      {"in the macOS branch of a guard", "src/ui/a.cpp",
       "#if defined(__APPLE__)\n::pipe2(fds, 0);\n#else\n::pipe(fds);\n#endif\n", {"src/ui/a.cpp:2"}},
      {"in the branch after a macOS one that names another system", "src/ui/a.cpp",
       "#ifdef __APPLE__\n::pipe(fds);\n#elif defined(_WIN32)\n::pipe2(fds, 0);\n#else\n::pipe2(fds, 0);\n#endif\n",
       {"src/ui/a.cpp:4"}},
      {"under a guard that holds on both systems", "src/ui/a.cpp",
       "#if defined(__linux__) || defined(__APPLE__)\n::pipe2(fds, 0);\n#endif\n", {"src/ui/a.cpp:2"}},
      {"in a Linux branch with no branch for the other systems", "src/ui/a.cpp",
       "#if defined(__linux__)\n::pipe2(fds, 0);\n#endif\n", {"src/ui/a.cpp:2"}},
      {"in the branch for the other systems", "src/ui/a.cpp",
       "#ifdef __linux__\n::pipe(fds);\n#else\n::pipe2(fds, 0);\n#endif\n", {"src/ui/a.cpp:4"}},
      {"the other forms of a Linux branch", "src/ui/a.cpp",
       "#ifndef __APPLE__\n::pipe2(fds, 0);\n#else\n::pipe(fds);\n#endif\n"
       "#if !defined(__linux__)\n::pipe(fds);\n#else\n::pipe2(fds, 0);\n#endif\n"
       "#if defined __linux__ && defined(O_TMPFILE)\nint f = O_TMPFILE;\n#else\nint f = 0;\n#endif\n"
       "#if defined(__APPLE__)\n#include <sys/event.h>\n#elif defined(__linux__)\n#include <sys/epoll.h>\n#endif\n",
       {}},
      {"inside another conditional within a Linux branch", "src/ui/a.cpp",
       "#if defined(__linux__)\n#if KV_FAST\n::pipe2(fds, 0);\n#endif\n#else\n::pipe(fds);\n#endif\n", {}},
      // Uses that run over several lines, and the lines that look like literals.
      {"a thread named by its handle over several lines", "src/core/a.cpp",
       "(void)pthread_setname_np(\n    pthread_self(),\n    name.c_str());\n", {"src/core/a.cpp:1"}},
      {"the same in a Linux branch", "src/core/a.cpp",
       "#if defined(__APPLE__)\npthread_setname_np(name);\n#else\npthread_setname_np(\n  pthread_self(), name);\n#endif\n",
       {}},
      {"digit separators", "src/ui/a.cpp",
       "poll(fds, 2, 60'000);  // never epoll_wait\nconst int n = 1'000; ::pipe2(fds, 0);\n"
       "const auto m = 0xFF'FF; const double d = .5'0; // nor pipe2\n",
       {"src/ui/a.cpp:2"}},
      {"character literals", "src/ui/a.cpp",
       "char8_t c = u8'a'; // no pipe2\nchar q = '\"'; ::pipe2(fds, 0);\nchar s = '\\''; // nor pipe2\n",
       {"src/ui/a.cpp:2"}},
  };
  for (const auto& c : cases) {
    // The expectations below don't stop the loop, so one run can report several rows; the trace
    // tells which row each failure belongs to.
    SCOPED_TRACE(c.name);
    // A new tree for each row. Many rows write src/ui/a.cpp but others use different paths, and a
    // file left from an earlier row would add its faults to the next.
    TempDir repo;
    // Holds none of the names and no row writes to this path, so it never changes the expected
    // count.
    TempDir::write(repo / "src/core/empty.hpp", "#pragma once\n");
    TempDir::write(repo / c.path, c.text);
    const testing::ToolRun run = check_portability(*python, repo.path().string());
    // The status says only whether there was a fault, not how many: the row with pipe2 and
    // MSG_NOSIGNAL has two and still expects 1.
    EXPECT_EQ(run.status, c.named.empty() ? 0 : 1) << run.out;
    // The closing colon ends the line number, so a.cpp:2 can't be met by a fault at a.cpp:21.
    for (const std::string& place : c.named) EXPECT_NE(run.out.find(place + ":"), std::string::npos) << run.out;
    std::size_t faults = 0;
    // Each hit is one fault; the step past it keeps the search from finding the same one for ever,
    // and npos ends the loop. The wording has to match the tool's message, or every row with a
    // fault would count 0.
    for (std::size_t at = 0; (at = run.out.find(" is Linux only", at)) != std::string::npos; ++at) ++faults;
    EXPECT_EQ(faults, c.named.size()) << run.out;
  }
  // Run once after the table, on the real sources, so a Linux-only name added to them without a
  // proper guard fails this test even when every row passes.
  const testing::ToolRun real = check_portability(*python, KV_SOURCE_DIR);
  EXPECT_EQ(real.status, 0) << real.out;
}

// The counterpart of the test above: here nothing is guarded, and each row shows that one name is
// known and reported in its exact spelling. A name added to the tool's list needs just a row with
// the name and a line that uses it.
TEST(CheckPortability, NamesEachNameOfItsList) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const struct {
    // The name is compared with the tool's message as it stands. Headers are therefore given
    // without their angle brackets, while paths and library names keep the quotes of their
    // literal, as in "/proc".
    std::string name, line;
    // Only the folder and the extension are used, since the loop below replaces the file name. The
    // SOCK_NONBLOCK row gives a .hpp, so that a header is checked too.
    std::string path = "src/ui/a.cpp";
  } cases[] = {
      {"accept4", "int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);"},
      {"pipe2", "::pipe2(fds, O_CLOEXEC);"},
      {"dup3", "::dup3(a, b, O_CLOEXEC);"},
      {"MSG_NOSIGNAL", "::send(fd, p, n, MSG_NOSIGNAL);"},
      {"SOCK_CLOEXEC", "int type = SOCK_STREAM | SOCK_CLOEXEC;"},
      {"SOCK_NONBLOCK", "inline constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK;", "src/ui/a.hpp"},
      {"epoll_create1", "int q = epoll_create1(0);"},
      {"inotify_init1", "int w = inotify_init1(0);"},
      {"signalfd", "int s = signalfd(-1, &mask, 0);"},
      {"timerfd_create", "int t = timerfd_create(CLOCK_MONOTONIC, 0);"},
      {"eventfd", "int e = eventfd(0, 0);"},
      {"memfd_create", "int m = memfd_create(\"x\", 0);"},
      {"mallopt", "mallopt(M_ARENA_MAX, 2);"},
      {"malloc_trim", "malloc_trim(0);"},
      {"MADV_HUGEPAGE", "madvise(p, n, MADV_HUGEPAGE);"},
      {"prctl", "prctl(PR_SET_PDEATHSIG, SIGTERM);"},
      {"ioprio_set", "ioprio_set(IOPRIO_WHO_PROCESS, 0, prio);"},
      {"O_TMPFILE", "int f = open(dir, O_TMPFILE | O_WRONLY, 0600);"},
      {"sched_setaffinity", "sched_setaffinity(0, sizeof set, &set);"},
      {"gettid", "const pid_t id = gettid();"},
      {"st_atim", "const timespec a = st.st_atim;"},
      {"st_mtim", "if (st.st_mtim.tv_sec < 0) return 0;"},
      {"st_ctim", "const timespec c = st.st_ctim;"},
      {"pthread_setname_np", "(void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());"},
      {"posix_fadvise", "posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);"},
      {"fallocate", "fallocate(fd, 0, 0, size);"},
      {"sendfile", "sendfile(out, in, nullptr, size);"},
      {"splice", "::splice(in, nullptr, out, nullptr, size, 0);"},
      {"getrandom", "getrandom(buf, sizeof buf, 0);"},
      {"statx", "statx(AT_FDCWD, path, 0, STATX_BTIME, &sx);"},
      {"O_PATH", "int d = open(path, O_PATH | O_CLOEXEC);"},
      {"CLOCK_BOOTTIME", "clock_gettime(CLOCK_BOOTTIME, &ts);"},
      {"get_nprocs", "const int cores = get_nprocs();"},
      {"memrchr", "const void* last = memrchr(p, '\\n', n);"},
      {"sys/sysinfo.h", "#include <sys/sysinfo.h>"},
      {"sys/sendfile.h", "#include <sys/sendfile.h>"},
      {"linux/limits.h", "#include <linux/limits.h>"},
      {"sys/epoll.h", "#include <sys/epoll.h>"},
      {"endian.h", "#include <endian.h>"},
      {"byteswap.h", "#include <byteswap.h>"},
      {"malloc.h", "#include <malloc.h>"},
      {"malloc_usable_size", "const std::size_t room = malloc_usable_size(p);"},
      {"ppoll", "const int ready = ::ppoll(fds, 2, &limit, nullptr);"},
      {"fdatasync", "if (::fdatasync(fd) != 0) return fail(errno_text(errno));"},
      {"syncfs", "(void)syncfs(fd);"},
      {"TCP_KEEPIDLE", "setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);"},
      {"sched_getaffinity", "sched_getaffinity(0, sizeof set, &set);"},
      {"copy_file_range", "const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size, 0);"},
      {"renameat2", "renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);"},
      {"lseek64", "const off64_t at = lseek64(fd, 0, SEEK_END);"},
      {"O_DIRECT", "int f = open(path, O_RDONLY | O_DIRECT);"},
      {"strchrnul", "const char* end = strchrnul(text, ',');"},
      {"mempcpy", "p = static_cast<char*>(mempcpy(p, s, n));"},
      {"rawmemchr", "const void* nul = rawmemchr(p, 0);"},
      {"getauxval", "const unsigned long caps = getauxval(AT_HWCAP);"},
      {"program_invocation_name", "const std::string me = program_invocation_name;"},
      {"__builtin_cpu_supports", "const bool wide = __builtin_cpu_supports(\"avx2\");"},
      {"\"/proc/self/exe\"", "const fs::path self = fs::read_symlink(\"/proc/self/exe\");"},
      {"\"/proc\"", "DIR* d = ::opendir(\"/proc\");"},
      {"\"libcurl.so.4\"", "void* lib = ::dlopen(\"libcurl.so.4\", RTLD_NOW | RTLD_LOCAL);"},
      {"\"libz.so\"", "constexpr const char* kZlib = \"libz.so\";"},
  };
  // One tree with a file for each name, checked in one run.
  TempDir repo;
  // Filled in the order of the rows, one path for each, so paths[i] belongs to cases[i]; the last
  // loop relies on this.
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    // The size before the push is the row's index, which makes the names unique: the first row
    // becomes src/ui/n0.cpp and SOCK_NONBLOCK, the sixth, src/ui/n5.hpp. Under their given path
    // nearly all rows would overwrite one another.
    const std::string path = fs::path(c.path).replace_filename(fmt::format("n{}{}", paths.size(),
                                                                           fs::path(c.path).extension().string()));
    TempDir::write(repo / path, "#include <unistd.h>\n" + c.line + "\n");
    paths.push_back(path);
  }
  const testing::ToolRun run = check_portability(*python, repo.path().string());
  // One fault is enough for this status, so it proves little about the list; the loop after it
  // checks each name.
  EXPECT_EQ(run.status, 1) << run.out;
  // Path, line and name are matched together, as in "src/ui/n0.cpp:2: accept4 is Linux only", so a
  // fault for another name on that line can't stand in for it. The faults are not counted here,
  // because a row may hold more than one listed name: the accept4 line also uses SOCK_CLOEXEC.
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_NE(run.out.find(paths[i] + ":2: " + cases[i].name + " is Linux only"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kv
