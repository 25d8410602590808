#pragma once
// Following the game's combat logs between work passes: each pass reads what the logs of one
// Logs folder gained, feeds it to one parser per log and keeps, in the state's "logs", how far
// each log got and what a fresh parser needs to carry on after a restart.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "combatlog/parser_data.hpp"
#include "combatlog/records.hpp"

namespace kv {

struct State;

// What one call reads at most, over all files, and in what pieces.
inline constexpr uint64_t kTailBudgetBytes = 48 * 1024 * 1024;
inline constexpr uint64_t kTailPieceBytes = 4 * 1024 * 1024;
// Room made up front for the bytes of one file.
inline constexpr uint64_t kTailBufferBytes = 16 * 1024 * 1024;
// Entries of each GUID map a checkpoint keeps; the parser itself keeps them all.
inline constexpr std::size_t kCheckpointGuidCap = 4000;

// A log being read in this run; kept in memory between passes, never stored.
struct TailedLog {
  CombatLogParser parser;
  std::string carried;       // the last line read so far, still without its newline
  uint64_t read_offset = 0;  // bytes of the file fed to `parser` or held in `carried`
  // Summaries of a log read again that has not reached the end of that reading yet: handed out
  // together once it has, as they were the first time.
  std::vector<PullSummary> held;
};
// Full path text -> its log.
using TailedLogs = std::map<std::string, TailedLog>;

// One log's new summaries.
struct LogSummaries {
  std::string file;  // the file name without its folder
  LogMeta meta;
  std::vector<PullSummary> summaries;
  // What hold_back_log needs to put the log back: its key, its record as this call found it, and
  // how far this call read it and whether it flushed it there.
  std::string key;
  LogFileState before;
  uint64_t read_to = 0;
  bool flushed = false;
};

// Cuts the map down to the last kCheckpointGuidCap entries, dropping the earliest first.
void trim_guid_map(InsertionMap<std::string>& map);

// Reads what the logs of one Logs folder gained since the last call and updates their records
// in the state's "logs". Reports no error: problems are logged and the file waits for the next
// pass; a missing folder gives nothing. A log held back is read again only when `read_again`
// (when given) says so for its key.
std::vector<LogSummaries> tail_combat_logs(TailedLogs& tailed_logs, const std::filesystem::path& logs_folder,
                                           State& state, uint32_t retention_days, const ParserData& data,
                                           bool game_running, int64_t now,
                                           const std::function<bool(const std::string&)>& read_again = {});

// Before a log's documents are queued: puts its record back to where the call that gave `result`
// found it, with the mark of how far that call read it and what its documents are made with
// (`made_with`: the skew, the parser data's version and the stamps), and gives the record the
// call left, which the log takes back once its documents are all queued. Saved so, the state
// has a log that stops before then read again from its checkpoint to the same end, with the same
// inputs, giving the same documents.
LogFileState mark_for_replay(State& state, const LogSummaries& result, Replay made_with);

// A log whose documents could not all be queued keeps its marked record; its parser is dropped,
// so a later call reads those lines again from the checkpoint.
void hold_back_log(TailedLogs& tailed_logs, const std::string& key);

}  // namespace kv
