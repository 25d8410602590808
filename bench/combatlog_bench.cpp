// Combat-log line path speed: lines, time stamps, fields and the dispatch to the handlers, fed in
// 4 MiB chunks as the tailer reads a file. Over the real logs of the data folder, over about
// 300 MB of their lines repeated on later dates, and over generated 500 MB and 300 MB raid
// nights; a newline count over the same bytes (what `wc -l` does) is the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "core/fs.hpp"
#include "support/raid_log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kRaidBytes = 500'000'000;
// The raid night the command-line benchmark times against `wc -l`.
constexpr std::size_t kCommandRaidBytes = 300'000'000;

const std::string& raid_log() {
  static const std::string text = kv::testing::generate_raid_log(kRaidBytes);
  return text;
}

const std::string& command_raid_log() {
  static const std::string text = kv::testing::generate_raid_log(kCommandRaidBytes);
  return text;
}

const std::string& real_logs() {
  static const std::string text = [] {
    std::string all;
    const fs::path dir = KV_TEST_DATA_DIR "/combatlogs";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return all;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (auto t = kv::read_file(f)) {
        all += *t;
        if (!all.empty() && all.back() != '\n') all += '\n';
      }
    return all;
  }();
  return text;
}

// The real lines again and again, each round one day later, to about 300 MB.
const std::string& repeated_real_lines() {
  static const std::string text = [] {
    const std::string& real = real_logs();
    std::string out;
    if (real.empty()) return out;
    out.reserve(300'000'000 + real.size());
    for (int round = 0; out.size() < 300'000'000; ++round) {
      const int month = 1 + round / 28 % 12, day = 1 + round % 28, year = 2026 + round / 336;
      const std::string date = std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
      std::size_t start = 0;
      while (start < real.size()) {
        const std::size_t nl = real.find('\n', start);
        const std::string_view line(real.data() + start, nl - start);
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && line.find("  ") > space) {
          out += date;
          out += line.substr(space);
        } else {
          out += line;
        }
        out += '\n';
        start = nl + 1;
      }
    }
    return out;
  }();
  return text;
}

// The tailer's way: 4 MiB at a time, the unconsumed tail read again with the next chunk.
uint64_t feed_in_chunks(kv::CombatLogParser& parser, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = std::min(kChunk, text.size() - start);
    const uint64_t used = parser.feed(text.substr(start, len), start);
    if (used == 0) break;  // a last line without newline (no line is 4 MiB long)
    start += used;
  }
  if (start < text.size()) {
    std::string scratch;
    parser.parse_line(kv::decode_line(text.substr(start), scratch), text.size());
  }
  parser.finish(text.size());
  return parser.lines;
}

void run_feed(benchmark::State& state, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("no input");
    return;
  }
  uint64_t lines = 0, bad = 0;
  for (auto _ : state) {
    kv::CombatLogParser parser(kv::ParserData::from_file(kv::builtin_parser_data_file()), kv::computer_local_offset());
    lines = feed_in_chunks(parser, text);
    bad = parser.bad_lines;
    benchmark::DoNotOptimize(parser.offset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["bad_lines"] = static_cast<double>(bad);
}

void BM_FeedRealLogs(benchmark::State& state) { run_feed(state, real_logs()); }
BENCHMARK(BM_FeedRealLogs)->Unit(benchmark::kMillisecond);

void BM_FeedRealLinesRepeated300MB(benchmark::State& state) { run_feed(state, repeated_real_lines()); }
BENCHMARK(BM_FeedRealLinesRepeated300MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FeedRaidLog500MB(benchmark::State& state) { run_feed(state, raid_log()); }
BENCHMARK(BM_FeedRaidLog500MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same log as the command-line benchmark; the aim is 1 GB/s or more.
void BM_FeedRaidLog300MB(benchmark::State& state) { run_feed(state, command_raid_log()); }
BENCHMARK(BM_FeedRaidLog300MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What `wc -l` does with the bytes: count the newlines.
void BM_CountNewlines500MB(benchmark::State& state) {
  const std::string& text = raid_log();
  uint64_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_CountNewlines500MB)->Unit(benchmark::kMillisecond);

}  // namespace
