// The whole combat-log road from bytes to pull and trash summaries: lines, decoding, the
// accumulators and the closing of every encounter and trash fight, over a generated raid night fed
// in 4 MiB chunks as the tailer reads it. The argument is the log's size in MB (500 is a long raid
// night; run a smaller one with --benchmark_filter=.*/64). Besides the speed it reports how far
// the resident memory grew while parsing, sampled after every chunk: the accumulators are bounded,
// so it stays small however long the log.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "combatlog/parser.hpp"
#include "support/raid_log.hpp"

namespace {

constexpr std::size_t kChunk = 4 << 20;

const std::string& raid_log_of(std::size_t mb) {
  static std::map<std::size_t, std::string> logs;
  auto it = logs.find(mb);
  if (it == logs.end()) it = logs.emplace(mb, kv::testing::generate_raid_log(mb * 1'000'000)).first;
  return it->second;
}

// Resident memory now, in bytes (Linux).
double resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_RaidLogToSummaries(benchmark::State& state) {
  const std::string& text = raid_log_of(static_cast<std::size_t>(state.range(0)));
  std::size_t summaries = 0, pulls = 0;
  double growth = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    double peak = before;
    kv::CombatLogParser parser(kv::ParserData::from_file(kv::builtin_parser_data_file()), kv::fixed_local_offset(60));
    summaries = pulls = 0;
    const auto take = [&] {
      for (const auto& s : parser.finished) pulls += s.is_pull();
      summaries += parser.finished.size();
      parser.finished.clear();
    };
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t len = std::min(kChunk, text.size() - start);
      const uint64_t used = parser.feed(std::string_view(text).substr(start, len), start);
      if (used == 0) break;
      start += used;
      take();
      peak = std::max(peak, resident_bytes());
    }
    if (start < text.size()) parser.parse_line(std::string_view(text).substr(start), text.size());
    parser.finish(text.size());
    take();
    growth = std::max(growth, std::max(peak, resident_bytes()) - before);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["summaries"] = static_cast<double>(summaries);
  state.counters["pulls"] = static_cast<double>(pulls);
  state.counters["parse_rss_growth_MB"] = growth / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;  // the log text included
}
BENCHMARK(BM_RaidLogToSummaries)->Arg(64)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
