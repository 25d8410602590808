// The whole `korvane --parse-log FILE` process on a generated 300 MB raid night, against `wc -l`
// on the same file: both spawned as a user would run them, with the file in the page cache. The
// aim is at most 6 times the time of `wc -l`, and a peak resident size of at most the file's
// size plus 96 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "support/raid_log.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogBytes = 300'000'000;

// A temporary folder holding the log and an empty app home, removed at exit.
class LogFolder {
 public:
  LogFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kvbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const std::string text = kv::testing::generate_raid_log(kLogBytes);
    if (!kv::write_file_atomic(dir_ / "WoWCombatLog.txt", text)) return;
    size_ = text.size();
  }
  ~LogFolder() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ready() const { return size_ > 0; }
  fs::path log() const { return dir_ / "WoWCombatLog.txt"; }
  fs::path home() const { return dir_ / "home"; }
  std::size_t size() const { return size_; }

 private:
  fs::path dir_;
  std::size_t size_ = 0;
};

const LogFolder& log_folder() {
  static const LogFolder folder;
  return folder;
}

struct Run {
  int status = -1;
  double seconds = 0;
  double peak_rss_mib = 0;
};

// VmHWM of a running process, 0 once it has gone.
long high_water_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Spawns the program (looked up on PATH) with its output thrown away and waits for it.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KV_")) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run result;
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return result;
  // The child's own high-water mark, sampled while it runs: its rusage would also count this
  // process's memory, which the kernel carries over into a child at exec.
  int st = 0;
  long hwm_kib = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    hwm_kib = std::max(hwm_kib, high_water_kib(pid));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.peak_rss_mib = static_cast<double>(hwm_kib) / 1024.0;
  return result;
}

// Each iteration times `wc -l` and then `korvane --parse-log` on the same file; the iteration's
// time is that of korvane.
void BM_ParseLogCommandVsWc300MB(benchmark::State& state) {
  const LogFolder& folder = log_folder();
  if (!folder.ready()) {
    state.SkipWithError("could not write the log");
    return;
  }
  const std::vector<std::string> wc{"wc", "-l", folder.log().string()};
  const std::vector<std::string> korvane{KV_BINARY_PATH, "--parse-log", folder.log().string()};
  const std::vector<std::string> env{"KV_HOME=" + folder.home().string()};
  // Warm the page cache (and the program's own pages) before anything is timed.
  if (run(wc, env).status != 0 || run(korvane, env).status != 0) {
    state.SkipWithError("a warm-up run failed");
    return;
  }
  double wc_total = 0, korvane_total = 0, peak_rss = 0;
  double wc_best = 1e9, korvane_best = 1e9;
  for (auto _ : state) {
    const Run counted = run(wc, env);
    const Run parsed = run(korvane, env);
    if (counted.status != 0 || parsed.status != 0) {
      state.SkipWithError("a run failed");
      return;
    }
    wc_total += counted.seconds;
    korvane_total += parsed.seconds;
    wc_best = std::min(wc_best, counted.seconds);
    korvane_best = std::min(korvane_best, parsed.seconds);
    peak_rss = std::max(peak_rss, parsed.peak_rss_mib);
    state.SetIterationTime(parsed.seconds);
  }
  const double n = static_cast<double>(state.iterations());
  const double file_mib = static_cast<double>(folder.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.size()));
  state.counters["wc_ms"] = wc_total / n * 1000.0;
  state.counters["parse_log_ms"] = korvane_total / n * 1000.0;
  state.counters["ratio"] = korvane_total / wc_total;
  // Of the fastest run of each, for a machine that other work disturbs.
  state.counters["ratio_best"] = korvane_best / wc_best;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_rss_MiB"] = peak_rss;
  state.counters["rss_over_file_MiB"] = peak_rss - file_mib;
}
BENCHMARK(BM_ParseLogCommandVsWc300MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
