#pragma once
// The combat-log records kept in state.json under "logs": how far each log has been read and
// what a fresh parser needs to carry on after a restart. The tailer fills them; the engine
// touches only `finished` and `uploaded`. Their stored form is fixed here, with the readers
// (strict record tables) and the writers (declared key order).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/insertion_map.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kv {

// The log header's values; each is absent until the header line gave it.
struct LogMeta {
  std::optional<uint32_t> log_version;
  std::optional<bool> advanced;
  std::optional<std::string> build;
  std::optional<uint32_t> project_id;
  bool operator==(const LogMeta&) const = default;

  static rec::Reader<LogMeta> deserialize();
};

// The zone of the last zone-change line.
struct Zone {
  std::optional<uint32_t> instance_id;
  std::optional<std::string> name;
  std::optional<uint32_t> difficulty_id;
  bool operator==(const Zone&) const = default;

  static rec::Reader<Zone> deserialize();
};

// Where parsing resumes, and the parser's memory that must survive a restart.
struct Checkpoint {
  uint64_t offset = 0;
  LogMeta meta;
  std::optional<Zone> zone;
  std::optional<int32_t> year_hint;
  std::optional<int32_t> tz_offset_min;
  InsertionMap<std::string> pet_owner;                // pet or guardian GUID -> owner GUID
  InsertionMap<std::string> guid_name;                // player GUID -> name
  std::map<std::string, std::vector<uint32_t>> auras;  // player name -> buff spell ids, ascending
  bool operator==(const Checkpoint&) const = default;

  static rec::Reader<Checkpoint> deserialize();
};

// An encounter seen in the newest stats-addon file read, used to line combat-log pulls up with
// the game's own record of them.
struct EncounterStamp {
  std::optional<int64_t> difficulty_id;
  int64_t encounter_id = 0;
  int64_t started_at = 0;
  int64_t server_started_at = 0;
  bool operator==(const EncounterStamp&) const = default;

  static rec::Reader<EncounterStamp> deserialize();
};

// How far a log is read again, from its checkpoint, after the documents of that reading could not
// all be queued, whether it was flushed there, and what its documents were made with (the clock
// skew, the parser data's version and the stamps that could line its pulls up): read again to the
// same end and made with the same, the same lines give the same documents, so those queued
// already are not made a second time, however the stats addon's data changed meanwhile.
struct Replay {
  uint64_t to = 0;
  bool flush = false;
  int64_t clock_skew_s = 0;
  std::string parser_data;
  std::vector<EncounterStamp> stamps;
  bool operator==(const Replay&) const = default;

  static rec::Reader<Replay> deserialize();
};

// One combat-log file's progress.
struct LogFileState {
  std::string identity;  // 24 hex digits of SHA-256 of the first 256 bytes; empty until known
  uint64_t size = 0;
  int64_t mtime = 0;
  Checkpoint checkpoint;
  bool finished = false;
  bool uploaded = false;
  std::optional<Replay> replay;  // stored only while set
  bool operator==(const LogFileState&) const = default;

  static rec::Reader<LogFileState> deserialize();
};

// The stored forms, keys in declared order. LogMeta leaves out what it does not know; every
// other optional value is written as null.
OrderedJson log_meta_to_ordered(const LogMeta& m);
OrderedJson zone_to_ordered(const Zone& z);
OrderedJson checkpoint_to_ordered(const Checkpoint& c);
OrderedJson replay_to_ordered(const Replay& r);
OrderedJson log_file_state_to_ordered(const LogFileState& s);

}  // namespace kv
