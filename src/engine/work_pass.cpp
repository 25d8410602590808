// One run of the engine's periodic work, and the two ways every step reports to the user.
#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <set>
#include <utility>

#include "addon_data/fields.hpp"
#include "addon_data/stats.hpp"
#include "combatlog/log_files.hpp"
#include "combatlog/pull_documents.hpp"
#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "settings/log.hpp"
#include "tailer/tailer.hpp"
#include "wow/installations.hpp"

namespace kv {

namespace fs = std::filesystem;

void set_status_line(AppState& app, std::optional<std::string> line) {
  app.update_status([&](Status& s) { s.busy = std::move(line); });
}

void warn_and_show_error(AppState& app, std::string_view text) {
  log_line(kWarn, text);
  app.update_status([&](Status& s) { s.last_error = std::string(text); });
}

const char* caught_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void detail::report_caught(AppState& app, std::string_view what_failed) noexcept {
  try {
    const std::string text = fmt::format("{}: {}", what_failed, caught_exception_text());
    log_line(kError, text);
    app.update_status([&](Status& s) { s.last_error = text; });
  } catch (...) {
  }
}

void step_failed(EngineContext& ctx, std::string_view name) noexcept {
  try {
    const std::string_view what = caught_exception_text();
    auto it = ctx.failing_steps.find(name);
    if (it != ctx.failing_steps.end() && it->second == what) return;
    report_caught(*ctx.app, "{} failed", name);
    if (it == ctx.failing_steps.end()) it = ctx.failing_steps.emplace(std::string(name), std::string()).first;
    it->second = what;
  } catch (...) {
  }
}

void step_completed(EngineContext& ctx, std::string_view name) noexcept {
  if (auto it = ctx.failing_steps.find(name); it != ctx.failing_steps.end()) ctx.failing_steps.erase(it);
}

namespace {

std::vector<EncounterStamp> encounter_stamps_of(const SavedVarsNode& db) {
  std::vector<EncounterStamp> stamps;
  const NodeEntries sessions = lua_list_entries(json_member(db, "sessions"));
  for (const NodeEntry& session : sessions) {
    if (!session.value->is_object()) continue;
    for (const NodeEntry& encounter : lua_list_entries(json_member(*session.value, "encounters"))) {
      const SavedVarsNode& e = *encounter.value;
      const auto id = json_i64_field(e, "encounterID");
      const auto started = json_i64_field(e, "startedAt");
      const auto server_started = json_i64_field(e, "serverStartedAt");
      if (!id || !started || !server_started) continue;
      stamps.push_back(EncounterStamp{json_i64_field(e, "difficultyID"), *id, *started, *server_started});
    }
  }
  return stamps;
}

void read_stats_file(EngineContext& ctx, const Settings& settings, OutboxBatch& batch, const std::string& key,
                     const fs::path& path, int64_t mtime, std::optional<int64_t> stored, int64_t t) {
  auto read = ctx.read_stats(path);
  if (!read) {
    warn_and_show_error(*ctx.app, fmt::format("{} data: {}", kStatsAddon, read.error()));
    return;
  }
  const SavedVarsNode& db = read->root();
  std::vector<EncounterStamp> stamps;
  if (db.is_object()) {
    // The levelling step matches characters against these, as JSON.
    if (const SavedVarsNode* chars = json_member(db, "chars")) ctx.stats_chars[key] = to_json(*chars);
    if (const SavedVarsNode* client = json_member(db, "client"); client && client->is_object()) {
      const auto saved = json_i64_field(*client, "savedAt");
      const auto server_saved = json_i64_field(*client, "serverSavedAt");
      if (saved && server_saved) ctx.state.clock_skew_s = sat_sub(*saved, *server_saved);
    }
    stamps = encounter_stamps_of(db);
  }
  ctx.encounter_stamps = std::move(stamps);

  if (stored == mtime) return;  // read only to rebuild the stamps
  SourceDocuments documents(ctx, batch, SourceKind::StatsFile, key, t);
  StatsUploadInputs inputs = settings_stats_upload_inputs(settings);
  inputs.guild_banks_denied_until = ctx.state.guildbank_denied_until;
  inputs.now = t;
  if (auto loaded = load_or_create_private_key()) {
    inputs.key = *loaded;
  } else {
    // A key store that cannot be written now may take the key later: the private sections wait
    // for it. Without any, the other documents are all there is to send.
    std::string text = fmt::format("Private data skipped: {}", loaded.error());
    if (has_private_sections(db, inputs.policy)) {
      documents.wait(std::move(text));
    } else {
      documents.warn(std::move(text));
    }
  }
  const StatsUploads uploads = stats_uploads(db, inputs);
  for (const DocumentItem& doc : uploads.documents) documents.queue(doc, uploads.addon);
  if (documents.queued() > 0)
    log_line(kInfo, fmt::format("queued {} upload(s) from {} data", documents.queued(), kStatsAddon));
  // A document refused for what it is would be refused again: it waits for the next change of
  // the file. One that waits keeps the time unstored, so a later pass builds the documents again.
  if (!documents.finish()) return;
  ctx.state.sv_mtimes[key] = mtime;
  ctx.state_dirty = true;
}

// One stats-addon file, read when it changed (or, while no encounter stamps are known, to
// rebuild them). A fault while handling it is reported once and the file's stamp is kept as if
// it had been read, so the same unchanged file is not tried again on every pass.
void stats_file_step(EngineContext& ctx, const Settings& settings, OutboxBatch& batch, const fs::path& path,
                     int64_t t) {
  const std::string key = path_to_string_lossy(path);
  const int64_t mtime = file_mtime_unix_secs(path);
  const auto stored_it = ctx.state.sv_mtimes.find(key);
  const std::optional<int64_t> stored =
      stored_it == ctx.state.sv_mtimes.end() ? std::nullopt : std::optional<int64_t>(stored_it->second);
  // The game may still be writing a file younger than this.
  if (!secs_since_at_least(t, mtime, kSettleSecs)) return;
  if (stored == mtime) {
    if (!ctx.encounter_stamps.empty()) return;
    // Not even for the stamps: it failed already, as it is now.
    if (auto failed = ctx.stats_failed.find(key); failed != ctx.stats_failed.end() && failed->second == mtime) return;
  }
  if (!source_due(ctx, key, t)) return;
  try {
    read_stats_file(ctx, settings, batch, key, path, mtime, stored, t);
  } catch (...) {
    report_caught(*ctx.app, "{} data: {}", kStatsAddon, key);
    try {
      ctx.stats_failed[key] = mtime;
      ctx.state.sv_mtimes[key] = mtime;
      ctx.state_dirty = true;
      stop_waiting(ctx, key);
    } catch (...) {
      // Memory still short: the file is tried again on the next pass.
    }
  }
}

void combat_log_step(EngineContext& ctx, const Settings& settings, const std::vector<WowClient>& clients,
                     bool game_running, int64_t t) {
  std::vector<fs::path> folders;
  std::vector<LogSummaries> results;
  const auto read_again = [&](const std::string& key) { return source_due(ctx, key, t); };
  for (const WowClient& client : clients) {
    const fs::path& logs = folders.emplace_back(client.folder / "Logs");
    auto found = tail_combat_logs(ctx.tailed_logs, logs, ctx.state, settings.log_retention_days, ctx.parser_data,
                                  game_running, t, read_again);
    std::move(found.begin(), found.end(), std::back_inserter(results));
  }

  // Each log's mark is on the disk before any of its documents is queued: whatever stops the app
  // between the queueing and the save of the moved-on checkpoint (a crash, a kill, a save that
  // fails), the next run reads the same lines with the same inputs and makes the same documents,
  // which the queue or the service then takes once. The marks of one pass go in one save.
  struct MarkedLog {
    LogSummaries result;
    Replay made_with;
    LogFileState moved_on;
  };
  std::vector<MarkedLog> marked;
  for (LogSummaries& result : results) {
    // Read again after its documents waited, a log's documents are made with what they were
    // made with then, though the stats addon's data changed meanwhile: so they come out the same.
    Replay made_with;
    if (result.before.replay) {
      made_with = *result.before.replay;
    } else {
      made_with.clock_skew_s = ctx.state.clock_skew_s.value_or(0);
      made_with.parser_data = ctx.parser_data.version;
      made_with.stamps = stamps_of_pulls(result.summaries, ctx.encounter_stamps);
    }
    LogFileState moved_on = mark_for_replay(ctx.state, result, made_with);
    marked.push_back(MarkedLog{std::move(result), std::move(made_with), std::move(moved_on)});
  }
  Outcome saved;
  if (!marked.empty()) {
    ctx.state_dirty = true;
    saved = ctx.write_state();
  }

  OutboxBatch batch(ctx.outbox, ctx.state.sent);
  for (MarkedLog& log : marked) {
    LogSummaries& result = log.result;
    SourceDocuments documents(ctx, batch, SourceKind::CombatLog, result.key, t);
    if (!saved) {
      documents.wait_shown(state_save_error_text(saved.error()));
    } else {
      try {
        alloc_fault_point(AllocFaultSite::PullDocuments);
        auto items = queue_pull_summaries(result.file, result.meta, std::move(result.summaries), log.made_with.stamps,
                                          log.made_with.clock_skew_s, log.made_with.parser_data);
        // In order, and no further than the first that waits: read again, the log gives the same
        // documents, and those before it are skipped as queued or sent.
        for (const PullSummariesItem& item : items)
          if (!documents.queue(kKindPullSummaries, item.subject, item.digest, {}, std::nullopt, item.payload)) break;
      } catch (const std::bad_alloc&) {
        documents.wait(fmt::format("{} of {} could not be made: not enough memory", kKindPullSummaries, result.file));
      } catch (...) {
        // A fault that would come back every time: the log moves past these lines; the other logs
        // go on.
        report_caught(*ctx.app, "combat log {}", result.file);
      }
    }
    if (documents.finish()) {
      ctx.state.logs[result.key] = std::move(log.moved_on);
    } else {
      hold_back_log(ctx.tailed_logs, result.key);
    }
  }
  // And the moved-on checkpoints at once, while the documents are still queued: a run that ended
  // after the drain had sent them would otherwise make them again from the marks and send them a
  // second time (under the same keys, which the service takes as duplicates).
  if (!marked.empty() && saved) (void)ctx.write_state();
  // A log waits while it is to be read again; one no longer walked does not.
  forget_waiting(ctx.waiting, SourceKind::CombatLog, [&](const std::string& key) {
    const auto rec = ctx.state.logs.find(key);
    return rec != ctx.state.logs.end() && rec->second.replay &&
           std::find(folders.begin(), folders.end(), fs::path(key).parent_path()) != folders.end();
  });
}

}  // namespace

void stats_addon_step(EngineContext& ctx, const Settings& settings, int64_t t) {
  OutboxBatch batch(ctx.outbox, ctx.state.sent);
  std::set<std::string, std::less<>> walked;
  for (const fs::path& path : stats_saved_files(ctx.installs)) {
    walked.insert(path_to_string_lossy(path));
    stats_file_step(ctx, settings, batch, path, t);
  }
  forget_waiting(ctx.waiting, SourceKind::StatsFile, [&](const std::string& key) { return walked.contains(key); });
}

void installed_addons_step(EngineContext& ctx, const Settings& settings, int64_t t) {
  if (ctx.installs.empty()) return;
  const Json report = installed_addons_rows(ctx.installs);
  set_installed_addons_report(report);
  if (!ctx.upload_key || settings.paused) return;
  const std::string text = dump_compact(report);
  if (ctx.state.installed_reported == text) return;
  if (!secs_since_at_least(t, ctx.state.installed_failed_at, kInstalledRetrySecs)) return;
  if (auto sent = send_installed_report(ctx.api, *ctx.upload_key, report)) {
    ctx.state.installed_reported = text;
    ctx.state_dirty = true;
  } else {
    ctx.state.installed_failed_at = t;
    log_line(kInfo, fmt::format("installed report: {}", sent.error().display()));
  }
}

bool work_pass(EngineContext& ctx) {
  const Settings settings = ctx.app->settings_snapshot();
  ctx.follow_clock_steps();
  const int64_t t = ctx.now();

  // A control.json the control server could not write, until it is written.
  run_step(ctx, "control file", [&] { ctx.app->write_control_file_again(); });

  // 1. Rescan.
  run_step(ctx, "rescan of the game folders", [&] {
    if (!secs_since_at_least(t, ctx.installs_scanned_at, kRescanEverySecs)) return;
    ctx.installs = discover_wow_clients(settings);
    ctx.installs_scanned_at = t;
    install_addons_now(ctx);
  });

  // 2. Addon updates that waited for a game to close: at most one installation per pass.
  RunningClients running;
  bool running_known = false;
  run_step(ctx, "running-game check", [&] {
    running = running_game_clients(ctx.installs);
    running_known = true;
  });
  if (!running_known) {
    // Not knowing counts as a game running: what waits for the game to close waits on.
    running.any_running = true;
    running.unknown_client = true;
  }
  // What the commands before this pass changed (paused or not, the settings, Upload now, the key)
  // shows before its slow work: addon updates, the report, reading the files, the drain. The
  // status is built again before the drain and at the end.
  run_step(ctx, "status", [&] { status_step(ctx, settings, running); });
  run_step(ctx, "waiting addon updates", [&] {
    bool installed_pending = false;
    for (const auto& [folder_text, addons] : ctx.state.pending_addon_updates) {
      for (const WowClient& client : ctx.installs) {
        if (path_to_string_lossy(client.folder) != folder_text || client.ignored) continue;
        if (running.runs_in_install(client.folder)) continue;
        installed_pending = true;
        break;
      }
      if (installed_pending) break;
    }
    if (installed_pending) install_addons_now(ctx);
  });

  // 3. The installed-addons list.
  run_step(ctx, "installed-addons report", [&] { installed_addons_step(ctx, settings, t); });

  // 4 to 8, unless uploads are paused.
  if (!settings.paused) {
    run_step(ctx, "stats-addon step", [&] { stats_addon_step(ctx, settings, t); });
    run_step(ctx, "levelling documents", [&] { queue_levelling_documents(ctx, settings, t); });
    if (settings.upload_combat_logs) {
      run_step(ctx, "combat-log step",
               [&] { combat_log_step(ctx, settings, stats_installations(ctx.installs), running.any_running, t); });
    } else {
      // Logs that are not uploaded have nothing that waits.
      forget_waiting(ctx.waiting, SourceKind::CombatLog, [](const std::string&) { return false; });
    }
    run_step(ctx, "upload drain", [&] {
      if (!ctx.upload_key || t < ctx.next_upload_at || outbox_list(ctx.outbox).empty()) return;
      // The queue the steps above filled shows while it is sent, however long that takes.
      run_step(ctx, "status", [&] { status_step(ctx, settings, running); });
      drain_upload_queue(ctx, t);
    });
  }

  // 9. Archive.
  run_step(ctx, "combat-log archive", [&] {
    if (!running.any_running && secs_since_at_least(t, ctx.last_archive_at, kArchiveEverySecs))
      archive_combat_logs(ctx, settings, t);
  });

  // 10. Automatic update check.
  run_step(ctx, "update check", [&] {
    if (settings.auto_updates) {
      automatic_update_check(ctx, settings, running, t);
    } else {
      ctx.deferred_app_version.reset();
    }
  });

  // 11. Status.
  run_step(ctx, "status", [&] { status_step(ctx, settings, running); });

  // 12. Busy.
  if (running.any_running) return true;
  return !outbox_list(ctx.outbox).empty();
}

}  // namespace kv
