// state.json speed: a file of about 20 MB, many combat-log checkpoints each holding the full
// 4000 GUID names and pet owners, as a long-running install collects them; and 200 checkpoints,
// with a raid night's few hundred GUIDs or with the full 4000. The engine loads it once at start
// and saves it every 20 s while it changes.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/fs.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;

// Builds states in memory and times their way to and from one file. Deterministic logs are added
// until a size or a count is reached, and the results are kept in statics, so the repeated calls
// the benchmark library makes don't build them again. The load benchmarks write the file before
// their loop and time the read together with the parse; the save benchmarks time the write of a
// state already built. All share one path, so each load run first writes its own text there.
kv::State big_state(std::size_t target_bytes, std::size_t max_logs = SIZE_MAX, int guids = 4000) {
  kv::State s;
  // Measuring the size means serializing the whole state, so it is done once per batch of eight
  // logs, and the result can pass the target by part of a batch. Both loops raise f, so the
  // batches take 0 to 7, then 9 to 16: unique numbers with gaps.
  for (int f = 0; kv::serialize_state(s).size() < target_bytes && s.logs.size() < max_logs; ++f) {
    for (int batch = 0; batch < 8 && s.logs.size() < max_logs; ++batch, ++f) {
      kv::LogFileState log;
      log.identity = fmt::format("{:024x}", f);
      log.size = 400000000ull + f;
      log.mtime = 1733900000 + f;
      log.finished = f % 3 == 0;
      // A multiple of 6 is also a multiple of 3, so an uploaded log is always a finished one: log
      // 3 is only finished, log 6 is both.
      log.uploaded = f % 6 == 0;
      kv::Checkpoint& c = log.checkpoint;
      c.offset = log.size - 100;
      c.meta = {22, true, "11.0.7", 1};
      c.zone = kv::Zone{2657, "Nerub-ar Palace", 16};
      c.year_hint = 2024;
      c.tz_offset_min = 60;
      for (int i = 0; i < guids; ++i) {
        // The modulus is prime and larger than the GUID counts used here, so each i gets its own
        // hex part: 127 gives 1005713 % 1000003 = 5710, written 0000164E.
        c.guid_name.insert(fmt::format("Player-{}-{:08X}", 1000 + f % 50, i * 7919 % 1000003), fmt::format("Name{}-Realm", i));
        if (i % 2 == 0) c.pet_owner.insert(fmt::format("Creature-0-3131-2657-{}-{}", f, i), fmt::format("Player-1-{:08X}", i));
      }
      for (int p = 0; p < 20; ++p) c.auras[fmt::format("Name{}-Realm", p)] = {1459, 21562, 381748, 462854};
      s.logs[fmt::format("/Applications/World of Warcraft/_retail_/Logs/WoWCombatLog-{:06}.txt", f)] = std::move(log);
    }
  }
  return s;
}

const kv::State& state20() {
  static const kv::State s = big_state(20u << 20);
  return s;
}

fs::path bench_file() {
  static const fs::path p = fs::temp_directory_path() / fmt::format("kv-state-bench-{}", ::getpid()) / "state.json";
  return p;
}

void BM_StateLoad20MB(benchmark::State& st) {
  const std::string text = kv::serialize_state(state20());
  (void)kv::write_file_atomic(bench_file(), text);
  for (auto _ : st) {
    auto bytes = kv::read_file(bench_file());
    auto parsed = kv::parse_state(*bytes);
    if (!parsed) st.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StateLoad20MB)->Unit(benchmark::kMillisecond);

void BM_StateSave20MB(benchmark::State& st) {
  const kv::State& s = state20();
  std::size_t size = 0;
  for (auto _ : st) {
    if (auto r = kv::write_state_json_atomic(bench_file(), s); !r) st.SkipWithError(r.error().c_str());
    size = fs::file_size(bench_file());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
  std::error_code ec;
  fs::remove_all(bench_file().parent_path(), ec);
}
BENCHMARK(BM_StateSave20MB)->Unit(benchmark::kMillisecond);

// 200 checkpoints of `range(0)` GUIDs each.
const kv::State& state200(int guids) {
  // A std::map never moves its elements, so a reference returned for one count stays valid when
  // another is added.
  static std::map<int, kv::State> made;
  auto it = made.find(guids);
  // No state reaches SIZE_MAX bytes, so the limit of 200 logs ends the build.
  if (it == made.end()) it = made.emplace(guids, big_state(SIZE_MAX, 200, guids)).first;
  return it->second;
}

void BM_StateLoad200Checkpoints(benchmark::State& st) {
  const std::string text = kv::serialize_state(state200(static_cast<int>(st.range(0))));
  (void)kv::write_file_atomic(bench_file(), text);
  for (auto _ : st) {
    auto bytes = kv::read_file(bench_file());
    auto parsed = kv::parse_state(*bytes);
    if (!parsed) st.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  st.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StateLoad200Checkpoints)->Arg(300)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_StateSave200Checkpoints(benchmark::State& st) {
  const kv::State& s = state200(static_cast<int>(st.range(0)));
  std::size_t size = 0;
  for (auto _ : st) {
    if (auto r = kv::write_state_json_atomic(bench_file(), s); !r) st.SkipWithError(r.error().c_str());
    size = fs::file_size(bench_file());
  }
  st.counters["MB"] = static_cast<double>(size) / 1e6;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_StateSave200Checkpoints)->Arg(300)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
