#pragma once
// The engine: one thread that does all periodic work. Its loop alternates work passes with
// waits on the command channel; each pass scans the game installations, turns changed saved
// data into queued documents, drains the upload queue with back-off and publishes the status.
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon_data/talent_plans.hpp"
#include "engine/context.hpp"
#include "settings/settings.hpp"
#include "wow/running_clients.hpp"

namespace kv {

struct Package;

// The engine thread's stack: deep enough for the nesting the SavedVariables reader allows.
inline constexpr std::size_t kEngineStackBytes = 2 * 1024 * 1024;
// How long the loop waits for a command between passes.
inline constexpr int64_t kBusyWaitSecs = 10;
inline constexpr int64_t kIdleWaitSecs = 45;
// Work-pass timers.
inline constexpr int64_t kRescanEverySecs = 601;
inline constexpr int64_t kSettleSecs = 5;
inline constexpr int64_t kInstalledRetrySecs = 1800;
inline constexpr int64_t kArchiveEverySecs = 3601;
// Drain limits.
inline constexpr std::size_t kFilesPerDrain = 25;
inline constexpr uint64_t kUploadFileLimit = 262144;
inline constexpr int64_t kKeyRefusedWaitSecs = 3600;
inline constexpr int64_t kShortestBusyWaitSecs = 10;
inline constexpr int64_t kLongestBusyWaitSecs = 3600;
inline constexpr int64_t kGuildBankDeniedSecs = 86400;
inline constexpr int64_t kOptInRefetchSecs = 3601;
inline constexpr int64_t kTalentsRefetchSecs = 301;
inline constexpr std::size_t kRejectedLinesKept = 10;

// How often the engine looks, while it waits, whether it is still at work (AppState::at_work);
// while it works it looks before each step and each file it sends, and every write into the
// home passes the home's gate. (The watch thread looks whatever the engine does.)
inline constexpr std::chrono::seconds kHomeLockCheckEvery{2};

// How the process ends when its engine failed (EX_SOFTWARE of sysexits: an internal fault).
inline constexpr int kEngineFailedStatus = 70;

// The body of the "engine" thread: runs the engine until it stops, then ends the copy with 0 by
// the way out (AppState::end_here). When the engine fails (an exception out of run_engine, or a
// context that cannot be built) it logs ERROR, saves the state when there is one and ends it
// with kEngineFailedStatus. `clock` as for EngineContext.
void engine_thread_body(std::shared_ptr<AppState> state, CommandChannel::Receiver commands,
                        std::function<int64_t()> clock = {});

// The thread body's work: the start-up line, whoami and site settings, then the loop until Quit,
// a closed channel or the quit flag; the state is saved before it returns. It returns as soon as
// it finds the copy ending (another copy has taken the home's lock, or the way out has begun),
// and saves nothing: the way out passes on the links. A step that throws ends only itself
// (run_step); an exception from anywhere else leaves run_engine.
void run_engine(EngineContext& ctx);

// Runs one command between passes; false only for Quit. While the app uninstalls itself every
// other command is dropped, and so is every one once the copy is ending (its links go to the
// copy that runs next). A link counts as handled once its flow has run through.
bool handle_engine_command(EngineContext& ctx, const EngineCommand& command);

// Asks the service who owns the upload key and keeps the answer in the state.
void refresh_whoami(EngineContext& ctx);
// Fetches and applies the settings stored on the site; nothing without an upload key.
void sync_site_settings(EngineContext& ctx);

// One pass; true (busy) while a game client runs or files wait in the upload queue.
bool work_pass(EngineContext& ctx);

// The status's "busy" line of a long action; none clears it.
void set_status_line(AppState& app, std::optional<std::string> line);
// WARN in the log and the status's last error.
void warn_and_show_error(AppState& app, std::string_view text);

// Inside a catch block: the caught exception's what(), or "unknown exception" for one that is
// not a std::exception. Allocates nothing, so it serves after std::bad_alloc as well.
const char* caught_exception_text() noexcept;

namespace detail {
void report_caught(AppState& app, std::string_view what_failed) noexcept;
}
// Inside a catch block: ERROR in the log and the status's last error, "{what failed}: {the
// exception's text}". Never throws: with memory still short the line is lost and the engine
// goes on.
template <class... Args>
void report_caught(AppState& app, fmt::format_string<Args...> what_failed, Args&&... args) noexcept {
  try {
    detail::report_caught(app, fmt::format(what_failed, std::forward<Args>(args)...));
  } catch (...) {
  }
}

// A step's fault, inside its catch block: reported as "{name} failed: {what}" unless the step's
// last fault gave the same text, so a step that fails on every pass fills no log.
void step_failed(EngineContext& ctx, std::string_view name) noexcept;
// The step ran through; its next fault is reported again.
void step_completed(EngineContext& ctx, std::string_view name) noexcept;

// Runs one step of the engine's work. An exception out of it, std::bad_alloc included (the
// step's own memory is freed by the time it is caught), ends only that step: the caller goes on
// with the next one.
// While the app uninstalls itself no step runs, so a pass that was under way when the uninstall
// began stops at its next step instead of putting files back; nor once the copy is ending (its
// home another copy's, or on its way out), which each step looks at first.
template <class Body>
void run_step(EngineContext& ctx, std::string_view name, Body&& body) {
  if (ctx.app->uninstalling.load() || !ctx.app->at_work()) return;
  try {
    body();
  } catch (...) {
    step_failed(ctx, name);
    return;
  }
  step_completed(ctx, name);
}

// The steps of a pass that have their own rules.
void stats_addon_step(EngineContext& ctx, const Settings& settings, int64_t t);
void installed_addons_step(EngineContext& ctx, const Settings& settings, int64_t t);
void drain_upload_queue(EngineContext& ctx, int64_t t);
void status_step(EngineContext& ctx, const Settings& settings, const RunningClients& running);
// Sets the status's phase, detail and queue count again between two status steps, from the
// settings and the queue as they are now and whether a game ran at the last step: for a change
// the phase follows at once, such as a state.json that cannot be saved, or can again.
void show_phase_now(EngineContext& ctx);
// Compresses or deletes finished, uploaded combat logs of the installations and removes old
// archives, as the log_archive setting asks (see engine/archive.hpp); run only while no game
// client runs, and at most once per kArchiveEverySecs. Sets last_archive_at to t.
void archive_combat_logs(EngineContext& ctx, const Settings& settings, int64_t t);

// Talent plans (send_talent_plans_to_game below fetches them, writes them and confirms them).
// Writes the stored plans, with their stored fetch time, into the installations again, as after
// an addon folder was replaced; nothing when no plans are stored.
std::optional<TalentPlansWrite> write_talent_plans_lua(const EngineContext& ctx);
// POST /api/upload/talents/applied with {"rev": rev}; 200, 201 and 204 count as success.
ApiResult<void> confirm_talent_plans_applied(const ApiClient& api, std::string_view upload_key, int64_t rev);

// Installs, updates, removes and migrates the companion addons in every known installation
// (discovering them when none are known yet) with the current settings: the log gets the report,
// the status each error. Marks the state for saving and writes the stored talent plans again.
void install_addons_now(EngineContext& ctx);

// Switches the named companion addon on in the settings; any other name changes nothing.
void enable_addon_in_settings(Settings& settings, std::string_view name);
// Whether the name is exactly one of the two companion addons', letter case included.
bool companion_addon_by_name(std::string_view name);

// Steps whose work lives elsewhere.
// A korvane:// link that reached the engine.
void handle_link(EngineContext& ctx, std::string_view link);
void queue_levelling_documents(EngineContext& ctx, const Settings& settings, int64_t t);
Result<std::string> send_talent_plans_to_game(EngineContext& ctx);
void automatic_update_check(EngineContext& ctx, const Settings& settings, const RunningClients& running, int64_t t);
// Downloads the app package and installs it, saving the state first so the new copy starts from
// what this one knows. On success the new copy runs and this one must hand over.
Outcome download_and_install_app(EngineContext& ctx, const Package& package, std::string_view version);
// Logs the line, sets the quit flag and ends the copy with status 0 by the way out: the link at
// hand counts as handled, and any other goes to the new copy.
[[noreturn]] void hand_over_to_new_copy(EngineContext& ctx, std::string_view line);
Result<std::string> apply_site_settings(EngineContext& ctx);

}  // namespace kv
