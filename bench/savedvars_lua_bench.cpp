// The SavedVariables reader against Lua 5.1 running the same bytes (`loadstring` in an empty
// environment, which builds the real tables), on every real file of the data folder. The two
// are timed in turn, round after round, so a busy machine slows both alike; each figure is the
// CPU time of one read, the table gives the medians of the rounds (the ratio is the median of
// each round's own ratio, which a machine whose speed drifts between rounds moves least). The aim: 150 MB/s or more on
// every file and at least 4 times Lua's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "savedvars/reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 25;
constexpr double kBatchSeconds = 0.01;  // each side reads for this long per round

// Reads the file over and over for about `seconds` of CPU time and prints the CPU seconds of one
// read; the first read (compiling the chunk's constants into memory) is not counted.
constexpr const char* kLuaScript = R"lua(
local f = assert(io.open(arg[1], "rb")); local src = f:read("*a"); f:close()
local seconds = tonumber(arg[2])
setfenv(assert(loadstring(src)), {})()
collectgarbage("collect")
local n, t0 = 0, os.clock()
repeat
  setfenv(assert(loadstring(src)), {})()
  n = n + 1
until os.clock() - t0 >= seconds
io.write(string.format("%.9f\n", (os.clock() - t0) / n))
)lua";

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of one read by this app's reader, the tree freed each time as a caller would.
double ours_per_read(const std::string& bytes, double seconds) {
  int n = 0;
  const double t0 = cpu_now();
  double t = t0;
  do {
    auto tree = kv::read_saved_variables_tree(bytes);
    benchmark::DoNotOptimize(tree);
    ++n;
    t = cpu_now();
  } while (t - t0 < seconds);
  return (t - t0) / n;
}

// Runs lua5.1 on the script and gives the seconds it printed, or a negative value.
double lua_per_read(const fs::path& script, const fs::path& file, double seconds) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args{"lua5.1", script.string(), file.string(), std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "lua5.1", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t k; spawned == 0 && (k = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
  ::close(out[0]);
  int st = 0;
  if (spawned != 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::strtod(text.c_str(), nullptr);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SavedVarsAgainstLua(benchmark::State& state) {
  const fs::path dir = fs::path(KV_TEST_DATA_DIR) / "savedvariables";
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".lua") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const fs::path script = fs::temp_directory_path() / ("kvbench-lua-" + std::to_string(::getpid()) + ".lua");
  if (files.empty() || !kv::write_file_atomic(script, kLuaScript)) {
    state.SkipWithError("no data folder, or the Lua script could not be written");
    return;
  }
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<double> ours, lua;
  };
  std::vector<Row> rows;
  for (const auto& f : files) {
    auto bytes = kv::read_file(f);
    if (!bytes || !kv::read_saved_variables_tree(*bytes)) {
      state.SkipWithError(("cannot read " + f.string()).c_str());
      return;
    }
    rows.push_back({f.filename().string(), std::move(*bytes), {}, {}});
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Row& r : rows) {
        r.ours.push_back(ours_per_read(r.bytes, kBatchSeconds));
        const double lua = lua_per_read(script, dir / r.name, kBatchSeconds);
        if (lua <= 0) {
          state.SkipWithError("lua5.1 did not run");
          fs::remove(script, ec);
          return;
        }
        r.lua.push_back(lua);
      }
    }
  }
  fs::remove(script, ec);
  std::printf("\n%-28s %10s %12s %12s %8s\n", "file", "bytes", "ours MB/s", "Lua MB/s", "ratio");
  double lowest_speed = 1e18, lowest_ratio = 1e18;
  for (const Row& r : rows) {
    const double ours = median(r.ours), lua = median(r.lua);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r.ours.size(); ++i) ratios.push_back(r.lua[i] / r.ours[i]);
    const double ratio = median(ratios);
    const double mb = static_cast<double>(r.bytes.size()) / 1e6;
    std::printf("%-28s %10zu %12.1f %12.1f %7.2fx\n", r.name.c_str(), r.bytes.size(), mb / ours, mb / lua, ratio);
    lowest_speed = std::min(lowest_speed, mb / ours);
    lowest_ratio = std::min(lowest_ratio, ratio);
  }
  std::printf("medians of %d rounds, CPU time per read; lowest: %.1f MB/s, %.2fx Lua\n\n", kRounds, lowest_speed,
              lowest_ratio);
  state.counters["lowest_MBps"] = lowest_speed;
  state.counters["lowest_ratio"] = lowest_ratio;
}
BENCHMARK(BM_SavedVarsAgainstLua)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
