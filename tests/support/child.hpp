#pragma once
// Runs the built program as a child with its own environment, for end-to-end tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::testing {

class Child {
 public:
  // Starts `program` with the arguments; `env` is added to (and overrides) this process's environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (started_ && !status_) {
      ::kill(pid_, SIGKILL);
      wait_for(std::chrono::seconds(5));
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  void send_signal(int sig) { ::kill(pid_, sig); }

  void write_stdin(std::string_view text) { (void)!::write(in_, text.data(), text.size()); }
  void close_stdin() {
    ::close(in_);
    in_ = -1;
  }

  // The exit status once the child ended within the time, else none (it keeps running).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      drain();
      // The child's own high-water mark, read while it runs: its rusage would also count this
      // process's memory, which the kernel carries into a child at exec.
      peak_rss_kib_ = std::max(peak_rss_kib_, high_water_kib());
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drain();
    return status_;
  }

  // The child's peak resident memory in KiB as last seen while it ran, once it has ended.
  std::size_t peak_rss_kib() const { return peak_rss_kib_; }

  const std::string& out() {
    drain();
    return out_text_;
  }
  const std::string& err() {
    drain();
    return err_text_;
  }

 private:
  std::size_t high_water_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
    return 0;
  }
  void drain() {
    for (auto [fd, text] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
      pollfd p{fd, POLLIN, 0};
      while (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool started_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::size_t peak_rss_kib_ = 0;
  std::string out_text_, err_text_;
};

// A process that exists and has not ended (a zombie waiting for its parent has ended).
inline bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace kv::testing
