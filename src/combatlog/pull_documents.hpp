#pragma once
// Turning one combat log's pull and trash summaries into "pull-summaries" upload documents.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/records.hpp"
#include "combatlog/summaries.hpp"
#include "core/json.hpp"

namespace kv {

// The stamps that could line one of these pulls up (of the same encounter, started within the
// window), in their order: with them alone the pulls get the keys they get with all.
std::vector<EncounterStamp> stamps_of_pulls(const std::vector<PullSummary>& summaries,
                                            const std::vector<EncounterStamp>& stamps);

// One "pull-summaries" document of a log.
struct PullSummariesItem {
  std::string subject;
  std::string digest;
  Json payload;
};

// The documents of one log's summaries; none when it has neither pulls nor trash.
std::vector<PullSummariesItem> queue_pull_summaries(const std::string& file_name, const LogMeta& meta,
                                                    std::vector<PullSummary> summaries,
                                                    const std::vector<EncounterStamp>& stamps, int64_t clock_skew_s,
                                                    const std::string& parser_data_version);
// The same documents handed to `take` one by one as each is made, so that no more than one is
// held at a time.
void make_pull_summaries(const std::string& file_name, const LogMeta& meta, std::vector<PullSummary> summaries,
                         const std::vector<EncounterStamp>& stamps, int64_t clock_skew_s,
                         const std::string& parser_data_version, const std::function<void(PullSummariesItem&&)>& take);

}  // namespace kv
