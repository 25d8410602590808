// Queueing a raid night's pull-summaries documents: each wrapped in its envelope, written compact,
// compressed and written into a fresh upload queue, as the work pass does after a long raid.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "combatlog/pull_documents.hpp"
#include "outbox/outbox.hpp"
#include "support/raid_log.hpp"

namespace {

namespace fs = std::filesystem;

// Measures the cost of wrapping and enqueuing documents, apart from the cost of making them. The
// first call parses a generated log of about 25 million bytes and keeps the resulting documents in
// a static, so later runs reuse them and no iteration pays for the parse. Each iteration then
// clears the folder, fills a new batch and adds up the queued sizes, with the clock stopped for
// the first and last steps.
const std::vector<kv::PullSummariesItem>& raid_documents() {
  static const std::vector<kv::PullSummariesItem> items = [] {
    const std::string text = kv::testing::generate_raid_log(24u << 20, 20261030, 2000);
    kv::CombatLogParser parser(kv::ParserData::from_file(kv::builtin_parser_data_file()), kv::computer_local_offset());
    auto summaries = kv::parse_combat_log_text(parser, text);
    return kv::queue_pull_summaries("WoWCombatLog-103026_193000.txt", parser.meta, std::move(summaries), {}, 0,
                                    "bench");
  }();
  return items;
}

void BM_QueueRaidDocuments(benchmark::State& st) {
  const auto& items = raid_documents();
  const fs::path root = fs::temp_directory_path() / fmt::format("kv-outbox-bench-{}", ::getpid());
  const kv::SentMap sent;
  uint64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // Clears what the previous iteration queued, so that each one starts without earlier
    // documents.
    fs::remove_all(root);
    const fs::path outbox = kv::outbox_dir(root);
    st.ResumeTiming();
    // The batch lives until the end of the iteration, after the clock has been restarted, so its
    // destruction is timed too.
    kv::OutboxBatch batch(outbox, sent);
    for (const auto& item : items) {
      const kv::Json envelope =
          kv::build_upload_envelope("pull-summaries", item.subject, item.digest, {}, std::nullopt, item.payload);
      auto queued = batch.enqueue("pull-summaries", item.subject, item.digest, envelope);
      benchmark::DoNotOptimize(queued);
    }
    st.PauseTiming();
    // Reset here so the counter shows one iteration's queue, not a sum over all.
    bytes = 0;
    for (const auto& e : kv::outbox_list(outbox)) bytes += e.size;
    st.ResumeTiming();
  }
  fs::remove_all(root);
  st.counters["documents"] = static_cast<double>(items.size());
  st.counters["KiB_queued"] = static_cast<double>(bytes) / 1024;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * items.size()));
}
BENCHMARK(BM_QueueRaidDocuments)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
