// One tailer pass over a full 48 MiB budget of a raid log: reading in 4 MiB pieces, parsing and
// rebuilding the checkpoint, as the engine does every 10 s while a large log catches up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/state.hpp"
#include "support/raid_log.hpp"
#include "tailer/tailer.hpp"

namespace {

namespace fs = std::filesystem;

// Outlives the exit handler below, which runs before this is destroyed.
fs::path g_bench_root;

const fs::path& logs_folder() {
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / fmt::format("kv-tailer-bench-{}", ::getpid()) / "Logs";
    fs::create_directories(f);
    const std::string text = kv::testing::generate_raid_log(64u << 20);
    std::ofstream(f / "WoWCombatLog-103026_193000.txt", std::ios::binary).write(text.data(), text.size());
    // 64 MiB is not left behind in the temporary folder.
    g_bench_root = f.parent_path();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_bench_root, ec);
    });
    return f;
  }();
  return folder;
}

void BM_TailerPass48MiB(benchmark::State& st) {
  const kv::ParserData data = kv::ParserData::from_file(kv::builtin_parser_data_file());
  const fs::path& folder = logs_folder();
  const int64_t now = ::time(nullptr);
  uint64_t read = 0;
  for (auto _ : st) {
    kv::State state;
    kv::TailedLogs tailed;
    auto out = kv::tail_combat_logs(tailed, folder, state, 14, data, true, now);
    benchmark::DoNotOptimize(out);
    read = tailed.begin()->second.read_offset;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * read));
  st.counters["MiB_read"] = static_cast<double>(read) / (1 << 20);
}
BENCHMARK(BM_TailerPass48MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A pass with nothing new: the listing, the identity read and the checkpoint rebuilt.
void BM_TailerIdlePass(benchmark::State& st) {
  const kv::ParserData data = kv::ParserData::from_file(kv::builtin_parser_data_file());
  const fs::path& folder = logs_folder();
  const int64_t now = ::time(nullptr);
  kv::State state;
  kv::TailedLogs tailed;
  for (int i = 0; i < 2; ++i) kv::tail_combat_logs(tailed, folder, state, 14, data, true, now);
  for (auto _ : st) benchmark::DoNotOptimize(kv::tail_combat_logs(tailed, folder, state, 14, data, true, now));
}
BENCHMARK(BM_TailerIdlePass)->Unit(benchmark::kMicrosecond);

}  // namespace
