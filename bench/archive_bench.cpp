// Archiving a 1 GiB combat log: compression at level 9 into the temporary file, the full flush,
// the check by decompressing it again and the rename, as the archive step does for each log.
// Each run happens in a child process that reports how far its resident memory rose above where
// it started, so the figure is the archive's own working memory, whatever the log's size. The
// zstd tool at the same level on the same file gives the yardstick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "engine/archive.hpp"
#include "support/find_program.hpp"
#include "support/raid_log.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPieceBytes = std::size_t{64} << 20;
constexpr int kPieces = 16;

struct BenchFiles {
  fs::path root;
  fs::path log;
  uint64_t size = 0;
  BenchFiles() {
    root = fs::temp_directory_path() / fmt::format("kv-archive-bench-{}", ::getpid());
    fs::create_directories(root / "Logs");
    log = root / "Logs" / "WoWCombatLog-103026_193000.txt";
    // Written piece by piece, each its own raid night, so the benchmark itself never holds
    // more than one piece.
    std::ofstream out(log, std::ios::binary);
    for (int i = 0; i < kPieces; ++i) {
      const std::string piece = kv::testing::generate_raid_log(kPieceBytes, 20261030 + i);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    out.close();
    size = fs::file_size(log);
  }
  ~BenchFiles() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path archive_folder() const { return root / "Logs" / std::string(kv::kArchiveFolderName); }
};

const BenchFiles& files() {
  static const BenchFiles f;
  return f;
}

// A "kB" line of /proc/self/status.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    long kib = 0;
    fields >> kib;
    return kib;
  }
  return -1;
}

struct ChildRun {
  double secs = 0;
  long rise_kib = 0;
};

// Archives the log in a child process: its time and how far its peak resident memory rose above
// its resident memory at the start.
std::optional<ChildRun> archive_in_child(const BenchFiles& f) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    // The home's lock held as the running app holds it, so that the archive's look at it before
    // each piece is measured too.
    fs::create_directories(f.root / "home");
    auto [tx, rx] = kv::CommandChannel::make();
    auto app = std::make_shared<kv::AppState>(kv::Settings::defaults(), tx);
    app->set_home(std::make_unique<kv::HomeInstance>(f.root / "home"));
    if (app->home->take().taken != kv::HomeLock::Taken::Held) ::_exit(1);
    const long before = status_kib("VmRSS");
    // "5" resets the peak resident figure to the current one.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto start = std::chrono::steady_clock::now();
    const auto archived = kv::compress_log_to_archive(f.log, f.archive_folder());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM");
    const ChildRun run{secs, peak - before};
    (void)!::write(fds[1], &run, sizeof run);
    ::_exit(archived ? 0 : 1);
  }
  ::close(fds[1]);
  ChildRun run;
  const bool got = ::read(fds[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return run;
}

double g_archive_secs = 0;

void BM_ArchiveCompressAndCheck1GiB(benchmark::State& st) {
  const BenchFiles& f = files();
  double total = 0;
  long rise = 0;
  for (auto _ : st) {
    const auto run = archive_in_child(f);
    if (!run) {
      st.SkipWithError("archiving failed");
      return;
    }
    st.SetIterationTime(run->secs);
    total += run->secs;
    rise = std::max(rise, run->rise_kib);
  }
  g_archive_secs = total / static_cast<double>(st.iterations());
  const auto archive = kv::archive_path_for(f.log, f.archive_folder());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.size));
  st.counters["log_MiB"] = static_cast<double>(f.size) / (1 << 20);
  st.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  st.counters["peak_rise_MiB"] = static_cast<double>(rise) / 1024;
}
BENCHMARK(BM_ArchiveCompressAndCheck1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// zstd -9 -q -c LOG > /dev/null
void BM_ZstdTool9_1GiB(benchmark::State& st) {
  const BenchFiles& f = files();
  const auto tool = kv::testing::find_program("zstd");
  if (!tool) {
    st.SkipWithError("the zstd tool is not installed");
    return;
  }
  double total = 0;
  for (auto _ : st) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string a0 = *tool, a1 = "-9", a2 = "-q", a3 = "-c", a4 = f.log.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, tool->c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("zstd failed");
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(secs);
    total += secs;
  }
  const double zstd_secs = total / static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.size));
  if (g_archive_secs > 0) st.counters["archive_time_ratio"] = g_archive_secs / zstd_secs;
}
BENCHMARK(BM_ZstdTool9_1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
