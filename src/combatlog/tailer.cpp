// Following the logs and building their documents come with the tailer; until then no log
// yields anything.
#include "combatlog/tailer.hpp"

namespace kv {

std::vector<LogSummaries> tail_combat_logs(TailerFiles&, const std::filesystem::path&, State&, uint32_t,
                                           const ParserData&, bool, int64_t) {
  return {};
}

std::vector<PullSummariesItem> queue_pull_summaries(const std::string&, const LogMeta&, std::vector<PullSummary>,
                                                    const std::vector<EncounterStamp>&, int64_t, const std::string&) {
  return {};
}

}  // namespace kv
