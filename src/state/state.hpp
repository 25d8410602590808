#pragma once
// state.json in the app home folder: what the engine remembers from one run to the next. Only
// the engine thread (and the after-install step, before the engine starts) holds a State.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/whoami.hpp"
#include "combatlog/records.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kv {

// Fields in declared order, which is also the order of the keys in the file. Times are whole
// Unix seconds.
struct State {
  std::map<std::string, LogFileState> logs;                         // combat-log path -> progress
  std::map<std::string, std::string> sent;                          // "{kind}:{subject}" -> digest
  std::map<std::string, int64_t> sv_mtimes;                         // SavedVariables path -> mtime
  uint64_t manifest_sequence = 0;
  int64_t last_update_check = 0;
  int64_t guildbank_denied_until = 0;
  std::optional<WhoAmI> whoami;
  std::optional<int64_t> clock_skew_s;
  std::map<std::string, std::vector<std::string>> pending_addon_updates;  // client folder -> addons
  std::optional<std::string> installed_version;
  int64_t opt_in_refetch_at = 0;
  std::optional<Json> talent_plans;  // the site's last plans reply, as received
  int64_t talents_rev_seen = 0;
  int64_t talents_fetched_at = 0;
  std::optional<std::string> installed_reported;
  int64_t installed_failed_at = 0;

  bool operator==(const State&) const = default;
  static rec::Reader<State> deserialize();
};

// <home>/state.json; creates nothing.
std::filesystem::path state_path();

// The file's text: pretty, two-space indentation, declared key order, no final newline.
std::string serialize_state(const State& state);
// Reads state.json text; the error carries " at line L column C".
Result<State> parse_state(std::string_view text);

// Never fails. No file, or one that cannot be read: defaults, silently. A damaged file: a WARN
// line, a copy kept as state.json.broken, defaults.
State load_state();
// Writes through the "tmp" sibling with a full flush to the disk before the rename, so readers
// see the old file or the new one, never a part. The error is the system's text.
Outcome write_state_json_atomic(const std::filesystem::path& path, const State& state);
// write_state_json_atomic to state_path().
Outcome save_state(const State& state);

}  // namespace kv
