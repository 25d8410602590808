// The host implementation of the platform seam for this (Linux) machine: the system's calls
// alone; the seam's own code, the same for every host, is in platform.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "platform/keychain_file.hpp"
#include "platform/platform.hpp"
#include "platform/tree_copy.hpp"

extern char** environ;

namespace kv::platform {

namespace fs = std::filesystem;

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads a pipe to its end.
std::string drain(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Only standard input, output and error reach a child: a descriptor that another thread has just
// opened and not yet made close-on-exec (a connection being accepted) would stay open in it
// otherwise. Added after the child's other file actions; gives the flag the spawn needs for it.
short only_standard_streams(posix_spawn_file_actions_t& fa) {
#if defined(__APPLE__)
  (void)fa;
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  (void)posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  return 0;
#endif
}

bool executable_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// An exclusive, non-blocking lock on what `fd` opened, which must be of the given type
// (S_IFREG, S_IFDIR); the descriptor is closed again unless the lock is held or held elsewhere.
InstanceLock lock_open(int fd, mode_t type) {
  InstanceLock lock;
  if (fd < 0) {
    lock.error = errno_text(errno);
    return lock;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type) {
    lock.error = type == S_IFDIR ? "not a folder" : "not a plain file";
    ::close(fd);
    return lock;
  }
  lock.opened = true;
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    lock.fd = fd;
    lock.held = true;
  } else if (errno == EWOULDBLOCK) {
    lock.fd = fd;
  } else {
    lock.error = errno_text(errno);
    lock.opened = false;
    ::close(fd);
  }
  return lock;
}

// Repeated while a signal interrupts it: an interrupted flush has not reached the disk.
Outcome flush_with(int (*flush)(int), int fd) {
  while (flush(fd) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

class HostPlatform final : public Platform {
 public:
  std::optional<std::string> env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::optional<fs::path> user_home() override {
    if (const char* h = std::getenv("HOME")) return fs::path(h);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      return fs::path(found->pw_dir);
    return std::nullopt;
  }

  std::optional<fs::path> own_executable() override {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
  }

  const Locations& locations() override { return locations_; }

  Result<std::optional<std::string>> keychain_find(std::string_view service, std::string_view account) override {
    auto k = keychain();
    if (!k) return fail(k.error());
    return (*k)->find(service, account);
  }
  Outcome keychain_store(std::string_view service, std::string_view account, std::string_view secret) override {
    auto k = keychain();
    if (!k) return fail(k.error());
    return (*k)->store(service, account, secret);
  }
  Outcome keychain_delete(std::string_view service, std::string_view account) override {
    auto k = keychain();
    if (!k) return fail(k.error());
    return (*k)->remove(service, account);
  }

  std::vector<ProcessEntry> list_processes() override {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || !end || *end != '\0') continue;
      auto exe = executable_of(static_cast<int>(pid));
      if (!exe) continue;
      out.push_back(ProcessEntry{static_cast<int>(pid), std::move(*exe)});
    }
    ::closedir(d);
    return out;
  }

  std::optional<fs::path> process_executable(int pid) override {
    if (pid <= 0) return std::nullopt;
    return executable_of(pid);
  }

  // The link /proc gives, without the mark it adds once the file was replaced or removed (as an
  // update replaces the app): the process still runs that program.
  static std::optional<fs::path> executable_of(int pid) {
    std::error_code ec;
    std::string exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).native();
    if (ec) return std::nullopt;
    constexpr std::string_view kGone = " (deleted)";
    if (exe.ends_with(kGone)) exe.resize(exe.size() - kGone.size());
    return fs::path(std::move(exe));
  }

  // Starts the program with standard input from /dev/null and both outputs on pipes; in a process
  // group of its own when asked, so whatever it starts can be ended with it.
  struct Spawned {
    pid_t pid = 0;
    int out = -1;
    int err = -1;
  };
  static Result<Spawned> spawn_with_pipes(const std::vector<std::string>& argv, bool own_group) {
    if (argv.empty()) return fail("no program given");
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return fail(errno_text(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    short flags = only_standard_streams(fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    Spawned child;
    auto args = c_argv(argv);
    const int rc = ::posix_spawn(&child.pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return fail(errno_text(rc));
    }
    child.out = out_pipe[0];
    child.err = err_pipe[0];
    return child;
  }

  Result<ChildResult> run(const std::vector<std::string>& argv) override {
    auto spawned = spawn_with_pipes(argv, false);
    if (!spawned) return fail(std::move(spawned.error()));
    const pid_t pid = spawned->pid;
    ChildResult result;
    // Standard error is drained on a helper thread so a chatty child cannot block on either pipe.
    std::string err_text;
    std::thread err_reader([&] { err_text = drain(spawned->err); });
    result.out = drain(spawned->out);
    err_reader.join();
    ::close(spawned->out);
    ::close(spawned->err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.err = std::move(err_text);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  Result<ChildResult> run_with_limit(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) override {
    // A group of its own, so whatever the child starts is ended with it.
    auto spawned = spawn_with_pipes(argv, true);
    if (!spawned) return fail(std::move(spawned.error()));
    const pid_t pid = spawned->pid;

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{spawned->out, POLLIN, 0}, {spawned->err, POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open_streams = 2;
    char buf[8192];
    while (open_streams > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && ready > 0; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_streams;
          continue;
        }
        std::string& text = *into[i];
        text.append(buf, std::min(static_cast<std::size_t>(n), kChildOutputCap - std::min(kChildOutputCap, text.size())));
      }
    }
    for (pollfd& p : fds)
      if (p.fd >= 0) ::close(p.fd);
    if (result.timed_out) (void)::kill(-pid, SIGKILL);
    int status = 0;
    // The streams closed before the limit, yet the child may still be running: it gets the rest
    // of the time, then the group is ended.
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (done == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          result.timed_out = true;
          (void)::kill(-pid, SIGKILL);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    result.exit_status = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  Outcome spawn_detached(const std::vector<std::string>& argv) override {
    auto pid = start_detached(argv);
    if (!pid) return fail(std::move(pid.error()));
    reap_later(*pid);
    return {};
  }

  Outcome open_with_system(std::string_view target) override {
    // A start at a terminal has printed the address for this opening already.
    const bool printed = take_address_printed_for(target);
    // No opener on this machine: show the address so a person can open it. Nothing was opened,
    // and the caller is told so.
    if (!executable_on_path("xdg-open")) {
      if (!printed) print_address(target);
      return fail("xdg-open is not installed");
    }
    std::string shown(target);
    auto pid = start_detached({"xdg-open", shown});
    if (!pid) {
      if (!printed) print_address(shown);
      return fail("xdg-open could not be started: " + pid.error());
    }
    // The opener may find no way to open anything (no desktop: it exits 3 without a word); then
    // the address is shown after all. Its end is waited for aside, so the caller never waits, and
    // an opener that started counts as opened.
    reap_later(*pid, [shown = std::move(shown), printed] {
      if (!printed) print_address(shown);
    });
    return {};
  }

  bool stderr_is_terminal() override { return ::isatty(STDERR_FILENO) == 1; }

  bool can_start(const fs::path& program) override {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
  }

  Outcome launch_app(const fs::path&, const fs::path& executable, const std::vector<std::string>& args) override {
    // No system service starts bundles here: the bundle's own executable is the app.
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_detached(argv);
  }

  void register_app(const fs::path&) override {}

  Outcome copy_tree(const fs::path& from, const fs::path& to) override { return copy_tree_in_process(from, to); }

  void lower_priority() override {
    (void)::setpriority(PRIO_PROCESS, 0, 10);
    // ioprio_set(IOPRIO_WHO_PROCESS, self, best-effort class at its lowest level 7): the nearest
    // thing to a throttled disk policy.
    constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | kLowest);
  }

  void launchctl(const std::vector<std::string>&) override {}

  unsigned user_id() override { return static_cast<unsigned>(::getuid()); }

  InstanceLock lock_instance_file(const fs::path& path) override {
    // Never waits in the open (a pipe put in the file's place would hold the start there for
    // good) and never takes a terminal there for the process's own; either is refused as no file.
    constexpr int kOpen = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | kOpen, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | kOpen);
    return lock_open(fd, S_IFREG);
  }

  InstanceLock lock_folder(const fs::path& path) override {
    return lock_open(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), S_IFDIR);
  }

  std::optional<bool> names_open_file(const fs::path& path, int fd) override {
    struct stat named {}, open {};
    if (::stat(path.c_str(), &named) != 0) return std::nullopt;
    if (::fstat(fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  }

  void close_file(int fd) override {
    if (fd >= 0) ::close(fd);
  }

  bool process_alive(int pid) override {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // An ended process whose parent has not reaped it yet still answers kill: its state says it.
    const auto read = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    const std::string stat = read ? *read : std::string();
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
  }

  void ignore_sigpipe() override { std::signal(SIGPIPE, SIG_IGN); }

  std::optional<FileLimits> file_limits() override {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const auto count = [](rlim_t value) {
      return value == RLIM_INFINITY ? kUnlimitedFiles : static_cast<std::uint64_t>(value);
    };
    return FileLimits{count(limit.rlim_cur), count(limit.rlim_max)};
  }

  bool set_file_limit(std::uint64_t soft) override {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = soft == kUnlimitedFiles ? RLIM_INFINITY : static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

  void reserve_heap(std::size_t bytes) override {
    // Blocks of any size up to the most the allocator allows come from its one heap, and its
    // top is never given back; the room made here is then what later blocks are cut from.
    constexpr std::size_t kLargestFromHeap = 32u << 20;
    constexpr std::size_t kLargePage = 2u << 20;
    bytes = std::min(bytes, kLargestFromHeap - kLargePage);
    if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestFromHeap)) == 0) return;
    if (::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()) == 0) return;
    void* block = std::malloc(bytes);
    if (block == nullptr) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t{kLargePage - 1};
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    std::free(block);
  }

  Outcome full_fsync(int fd) override { return flush_with(::fsync, fd); }

  // Here a flush of the data is all the order there is: fdatasync, which leaves out only the
  // times the file's reader does not need.
  Outcome ordered_fsync(int fd) override { return flush_with(::fdatasync, fd); }

  Outcome rename_path(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }

  [[noreturn]] void end_process(int status) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }

 private:
  // The keychain stand-in's folder is looked up at every use, as the environment may change.
  // Callers share ownership, so a change of folder on one thread never frees the stand-in that
  // another thread is still using.
  Result<std::shared_ptr<KeychainFile>> keychain() {
    std::optional<fs::path> folder;
    if (!locations_.keychain_dir.empty())
      folder = locations_.keychain_dir;
    else
      folder = default_keychain_folder(env("XDG_DATA_HOME"), user_home());
    if (!folder) return fail("no folder for the keychain is known");
    std::lock_guard l(keychain_mutex_);
    if (!keychain_ || keychain_->folder() != *folder) keychain_ = std::make_shared<KeychainFile>(*folder);
    return keychain_;
  }

  // A child in a session of its own, its standard streams on /dev/null; not waited for here.
  static Result<pid_t> start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program given");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A new session, so the child is not ended with this process's group.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSID | only_standard_streams(fa)));
    pid_t pid = 0;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(errno_text(rc));
    return pid;
  }

  // Detached children are reaped by a short-lived thread so they leave no zombie; `on_failure`
  // runs on that thread when the child did not end with status 0.
  static void reap_later(pid_t pid, std::function<void()> on_failure = {}) {
    std::thread([pid, on_failure = std::move(on_failure)] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (on_failure && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) on_failure();
    }).detach();
  }

  Locations locations_;
  std::mutex keychain_mutex_;
  std::shared_ptr<KeychainFile> keychain_;
};

}  // namespace

Platform& host() {
  static HostPlatform h;
  return h;
}

}  // namespace kv::platform
