#pragma once
// Everything the engine thread owns. No other thread ever sees the context; it shares only the
// AppState with the rest of the app.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addon_data/stats.hpp"
#include "addons/packages.hpp"
#include "api/client.hpp"
#include "combatlog/parser_data.hpp"
#include "combatlog/pull_documents.hpp"
#include "engine/source_documents.hpp"
#include "tailer/tailer.hpp"
#include "core/json.hpp"
#include "state/state.hpp"
#include "app/app_state.hpp"
#include "release/release_key.hpp"
#include "wow/installations.hpp"

namespace kv {

// The current UTC time in whole Unix seconds.
int64_t now_unix_secs();

inline constexpr int64_t kFirstBackoffSecs = 30;
inline constexpr int64_t kLongestBackoffSecs = 1800;
inline constexpr int64_t kStateSaveEverySecs = 20;
inline constexpr int64_t kFirstUpdateCheckAfterSecs = 120;
inline constexpr int64_t kUpdateCheckEverySecs = 21600;

struct EngineContext {
  // Takes a settings snapshot, loads the state (its installed_version becomes this version),
  // builds the service client, creates the outbox folders, loads the parser data and reads the
  // upload key. Never fails: every step has its fallback. `clock` replaces now_unix_secs (tests).
  EngineContext(std::shared_ptr<AppState> app, CommandChannel::Receiver commands,
                std::function<int64_t()> clock = {});

  // Saves state.json when it changed and 20 s have passed since the last attempt, at once while
  // the last attempt failed, or when forced; never while the app uninstalls itself.
  void save_state(bool force);
  // Saves state.json now, whatever changed; what a step needs to be on the disk before it goes on
  // (a log's mark before its documents are queued). A failure stays shown until a save works, and
  // the status's phase follows a failure, and the first save that works after it, at once.
  Outcome write_state();
  int64_t now() const { return clock(); }
  // Moves the timers kept in wall-clock time by a step of the wall clock since the last call, as
  // the monotonic clock tells it, so a clock set back or ahead neither stalls nor hurries them.
  void follow_clock_steps();

  State state;
  CommandChannel::Receiver commands;
  std::filesystem::path outbox;
  ApiClient api;
  ParserData parser_data;
  std::vector<WowClient> installs;
  std::vector<EncounterStamp> encounter_stamps;
  std::optional<std::string> upload_key;
  std::optional<std::string> deferred_app_version;
  std::optional<std::string> auto_update_outcome;
  std::shared_ptr<AppState> app;
  TailedLogs tailed_logs;
  int64_t installs_scanned_at = 0;
  std::map<std::string, Json> stats_chars;  // stats-addon file path -> its "chars" table
  // Sources whose documents wait for a cause that will pass (see engine/source_documents.hpp):
  // their times and checkpoints stay where they were, so later passes make them again.
  WaitingSources waiting;
  // How a stats-addon file is read; a test puts a reader that fails in its place.
  std::function<Result<SavedVarsTree>(const std::filesystem::path&)> read_stats = read_stats_saved_tree;
  // The addon packages the installer offers; a test puts its own packages in place.
  std::function<std::vector<AddonPackage>()> addon_packages = available_addon_packages;
  // The key release manifests must be signed with; a test puts its own signer's key in place.
  std::optional<VerifyingKey> release_key = release_public_key();
  // Faults caught this run, so that one bad input is logged once rather than on every pass:
  std::map<std::string, int64_t> stats_failed;               // stats-addon file path -> its stamp then
  std::set<std::string, std::less<>> unsendable;              // queued files passed over until restart
  std::map<std::string, std::string, std::less<>> failing_steps;  // step -> the text logged for it
  int64_t next_upload_at = 0;
  int64_t backoff_s = kFirstBackoffSecs;
  int64_t last_archive_at = 0;
  int64_t last_save_at = 0;
  int64_t next_update_check_at = 0;
  bool state_dirty = true;
  // Why the last save of state.json failed, while it has not worked since.
  std::optional<std::string> state_save_error;
  // Folders whose entries may have changed since they were last flushed: the queue's, as files are
  // renamed into it, and sent/ or rejected/ with it, as the drain moves answered files out of it.
  // A folder goes in before the change is made, and the next save flushes them all first, so no
  // saved state counts a source handled, or a file answered, that a power cut could still undo.
  std::set<std::filesystem::path> folders_to_flush;
  // The link whose flow runs now (its AppState number), 0 for none.
  std::uint64_t link_at_hand = 0;
  std::function<int64_t()> clock;
  // Whole seconds of a clock that no one sets; by default the wall clock a test gives, so that
  // moving it is no clock step.
  std::function<int64_t()> monotonic;
  std::optional<std::pair<int64_t, int64_t>> clock_seen;  // (wall, monotonic) at the last look
};

// The error a state that cannot be saved shows: "cannot save state: {cause}".
std::string state_save_error_text(std::string_view cause);

}  // namespace kv
