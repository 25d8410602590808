/*
 * Turns a State into JSON text and back, and moves that text to and from one file under the app's
 * home folder. Loading runs from the file's bytes through parse_state and the field table in
 * State::deserialize, and falls back to a default State when either step fails. Saving runs the
 * other way, from serialize_state into an atomic file write. The key strings are spelled out once
 * for reading and once for writing, so a field added or renamed on one side needs the same change
 * on the other.
 */
#include "state/state.hpp"

#include <fmt/core.h>

#include "core/fs.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

rec::Reader<State> State::deserialize() {
  using namespace rec;
  // Built on the first call and kept for the life of the process; callers get their own copy of
  // the reader.
  static const auto reader = record_reader(Record<State>{
      "State",
      {
          field("logs", &State::logs, map_of(LogFileState::deserialize())),
          field("sent", &State::sent, map_of(Reader<std::string>(read_string))),
          field("sv_mtimes", &State::sv_mtimes, map_of(Reader<int64_t>(read_i64))),
          field("manifest_sequence", &State::manifest_sequence, Reader<uint64_t>(read_u64)),
          field("last_update_check", &State::last_update_check, Reader<int64_t>(read_i64)),
          field("guildbank_denied_until", &State::guildbank_denied_until, Reader<int64_t>(read_i64)),
          field("whoami", &State::whoami, optional(WhoAmI::deserialize())),
          field("clock_skew_s", &State::clock_skew_s, optional(Reader<int64_t>(read_i64))),
          field("pending_addon_updates", &State::pending_addon_updates,
                map_of(list(Reader<std::string>(read_string)))),
          field("installed_version", &State::installed_version, optional(Reader<std::string>(read_string))),
          field("opt_in_refetch_at", &State::opt_in_refetch_at, Reader<int64_t>(read_i64)),
          field("talent_plans", &State::talent_plans, optional(Reader<Json>(read_any))),
          field("talents_rev_seen", &State::talents_rev_seen, Reader<int64_t>(read_i64)),
          field("talents_fetched_at", &State::talents_fetched_at, Reader<int64_t>(read_i64)),
          field("installed_reported", &State::installed_reported, optional(Reader<std::string>(read_string))),
          field("installed_failed_at", &State::installed_failed_at, Reader<int64_t>(read_i64)),
      }});
  return reader;
}

fs::path state_path() { return app_home_dir() / "state.json"; }

namespace {

// Tests whether a value is present, not what it is: a clock_skew_s holding 0 is written as 0, an
// empty one as null.
template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// The order of the assignments below is the order of the keys in the file, because an OrderedJson
// object keeps its members as they were inserted.
std::string serialize_state(const State& s) {
  OrderedJson o = OrderedJson::object();
  OrderedJson logs = OrderedJson::object();
  logs.get_ref<OrderedJson::object_t&>().reserve(s.logs.size());
  // The keys come from a std::map, so they are distinct and arrive sorted; the same holds for the
  // other maps below.
  for (const auto& [path, log] : s.logs) append_new_member(logs, path, log_file_state_to_ordered(log));
  o["logs"] = std::move(logs);
  OrderedJson sent = OrderedJson::object();
  for (const auto& [k, v] : s.sent) append_new_member(sent, k, v);
  o["sent"] = std::move(sent);
  OrderedJson mtimes = OrderedJson::object();
  for (const auto& [k, v] : s.sv_mtimes) append_new_member(mtimes, k, v);
  o["sv_mtimes"] = std::move(mtimes);
  o["manifest_sequence"] = s.manifest_sequence;
  o["last_update_check"] = s.last_update_check;
  o["guildbank_denied_until"] = s.guildbank_denied_until;
  o["whoami"] = s.whoami ? whoami_to_ordered(*s.whoami) : OrderedJson(nullptr);
  o["clock_skew_s"] = optional_value(s.clock_skew_s);
  OrderedJson pending = OrderedJson::object();
  for (const auto& [k, v] : s.pending_addon_updates) append_new_member(pending, k, OrderedJson(v));
  o["pending_addon_updates"] = std::move(pending);
  o["installed_version"] = optional_value(s.installed_version);
  o["opt_in_refetch_at"] = s.opt_in_refetch_at;
  // The plans keep the sorted keys they had as a value.
  o["talent_plans"] = s.talent_plans ? OrderedJson(*s.talent_plans) : OrderedJson(nullptr);
  o["talents_rev_seen"] = s.talents_rev_seen;
  o["talents_fetched_at"] = s.talents_fetched_at;
  o["installed_reported"] = optional_value(s.installed_reported);
  o["installed_failed_at"] = s.installed_failed_at;
  return dump_pretty(o);
}

Result<State> parse_state(std::string_view text) { return rec::read_text(text, State::deserialize()); }

// Damaged text is copied aside here, while its bytes are still in hand, because the next
// save_state replaces state.json.
State load_state() {
  const fs::path path = state_path();
  auto bytes = read_file(path);
  // Without bytes there is nothing to parse or to keep a copy of.
  if (!bytes) return State{};
  auto parsed = parse_state(*bytes);
  if (parsed) return std::move(*parsed);
  (void)keep_broken_copy(path, *bytes, parsed.error());  // a copy that fails is no reason to stop
  return State{};
}

// The whole text is built before write_file_atomic is entered, so an exception while building it
// leaves the old file untouched.
Outcome write_state_json_atomic(const fs::path& path, const State& state) {
  AtomicWriteOptions options;
  options.temp_path = temp_sibling(path);
  options.fsync = true;
  // Flushing the file covers its contents; the rename is an entry in the folder, which needs its
  // own flush to survive a power cut.
  options.fsync_folder = true;
  // A failed save leaves state.tmp; the next save truncates it.
  options.remove_temp_on_failure = false;
  // state_path creates no folder, so the first save may have to.
  options.create_parents = true;
  return write_file_atomic(path, serialize_state(state), options);
}

Outcome save_state(const State& state) { return write_state_json_atomic(state_path(), state); }

}  // namespace kv
