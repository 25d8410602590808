#pragma once
// Following the game's combat logs between work passes, and turning a log's pull summaries into
// "pull-summaries" documents.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "combatlog/encounter.hpp"
#include "combatlog/parser_data.hpp"
#include "combatlog/records.hpp"
#include "core/json.hpp"

namespace kv {

struct State;
struct EncounterStamp;

// The tailer's working record of one log, kept in memory between passes.
struct TailerFile {};
using TailerFiles = std::map<std::string, TailerFile>;

// One log's new summaries.
struct LogSummaries {
  std::string file_name;
  LogMeta meta;
  std::vector<PullSummary> summaries;
};

// Reads what the logs of one Logs folder gained since the last call and updates their records
// in the state's "logs". Reports no error: a missing folder gives nothing.
std::vector<LogSummaries> tail_combat_logs(TailerFiles& files, const std::filesystem::path& logs_folder,
                                           State& state, uint32_t retention_days, const ParserData& data,
                                           bool game_running, int64_t now);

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

}  // namespace kv
