// Building the documents comes next; until then no log yields any.
#include "combatlog/pull_documents.hpp"

namespace kv {

std::vector<PullSummariesItem> queue_pull_summaries(const std::string&, const LogMeta&, std::vector<PullSummary>,
                                                    const std::vector<EncounterStamp>&, int64_t, const std::string&) {
  return {};
}

}  // namespace kv
