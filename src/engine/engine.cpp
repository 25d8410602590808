#include "engine/engine.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "api/whoami.hpp"
#include "app/home_instance.hpp"
#include "core/text.hpp"
#include "core/constants.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "platform/platform.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

void refresh_whoami(EngineContext& ctx) {
  const WhoamiRefresh outcome = kv::refresh_whoami(ctx.api, ctx.upload_key, ctx.state.whoami);
  if (outcome.state_changed) ctx.state_dirty = true;
  if (outcome.refusal) warn_and_show_error(*ctx.app, *outcome.refusal);
}

void sync_site_settings(EngineContext& ctx) {
  if (!ctx.upload_key) return;
  if (auto applied = apply_site_settings(ctx); !applied) log_line(kInfo, fmt::format("settings: {}", applied.error()));
}

bool handle_engine_command(EngineContext& ctx, const EngineCommand& command) {
  using Kind = EngineCommand::Kind;
  if (command.kind != Kind::Quit && ctx.app->uninstalling.load()) return true;
  // A copy that is ending acts on nothing more; the links it took go to the copy that runs next.
  if (command.kind != Kind::Quit && !ctx.app->at_work()) return true;
  switch (command.kind) {
    case Kind::Quit:
      return false;
    case Kind::UploadNow:
      ctx.next_upload_at = 0;
      ctx.installs_scanned_at = 0;
      read_every_source_again(ctx);
      break;
    case Kind::Rescan:
      ctx.installs_scanned_at = 0;
      break;
    case Kind::SettingsChanged: {
      const Settings settings = ctx.app->settings_snapshot();
      // A new client only for a new base, so an unchanged one keeps its idle connections.
      if (settings.api_base != ctx.api.base()) ctx.api = ApiClient(settings.api_base);
      ctx.installs_scanned_at = 0;
      read_every_source_again(ctx);
      // Start at login only for an installed copy: the launch agent must not name a program
      // that is not there.
      const std::optional<std::filesystem::path> executable = app_executable_path();
      set_start_at_login(settings.autostart && executable && path_exists(*executable) ? executable : std::nullopt);
      run_step(ctx, "addon installation", [&] { install_addons_now(ctx); });
      break;
    }
    case Kind::KeyChanged:
      // Pairing and unpairing change the stored key: the engine reads it again, so the status
      // and the uploads follow the new key (or none) without a restart.
      ctx.upload_key = read_upload_key();
      if (ctx.upload_key && ctx.upload_key->empty()) ctx.upload_key.reset();
      ctx.next_upload_at = 0;
      ctx.state.installed_reported.reset();
      ctx.state.installed_failed_at = 0;
      ctx.state_dirty = true;
      run_step(ctx, "whoami", [&] { refresh_whoami(ctx); });
      // Unpaired, the site's per-character choices no longer apply; a failed save is dropped.
      if (!ctx.upload_key && ctx.app->settings_snapshot().site)
        (void)ctx.app->update_settings([](Settings& s) { s.site.reset(); });
      run_step(ctx, "site settings", [&] { sync_site_settings(ctx); });
      break;
    case Kind::SyncSiteSettings:
      run_step(ctx, "site settings", [&] { sync_site_settings(ctx); });
      break;
    case Kind::CheckUpdates:
      if (ctx.app->settings_snapshot().auto_updates) ctx.next_update_check_at = 0;
      break;
    case Kind::OpenLink:
      ctx.link_at_hand = command.link_id;
      handle_link(ctx, command.link);
      ctx.link_at_hand = 0;
      ctx.app->link_handled(command.link_id);
      break;
  }
  return true;
}

void run_engine(EngineContext& ctx) {
  using RecvStatus = CommandChannel::RecvStatus;
  log_line(kInfo, fmt::format("Korvane {} started", kAppVersion));
  run_step(ctx, "whoami", [&] { refresh_whoami(ctx); });
  run_step(ctx, "site settings", [&] { sync_site_settings(ctx); });
  const auto check_every = std::chrono::duration_cast<std::chrono::milliseconds>(kHomeLockCheckEvery);
  while (true) {
    // A copy that is ending (its home another copy's, or on its way out) saves nothing more.
    if (!ctx.app->at_work()) return;
    // An uninstall under way: no pass (nothing may be put back), and an idle wait for the end of
    // the process.
    const bool busy = !ctx.app->uninstalling.load() && work_pass(ctx);
    if (!ctx.app->at_work()) return;
    ctx.save_state(false);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(busy ? kBusyWaitSecs : kIdleWaitSecs);
    bool stop = false;
    EngineCommand command;
    RecvStatus got = RecvStatus::Timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      got = ctx.commands.recv_timeout(std::clamp(left, std::chrono::milliseconds(0), check_every), command);
      // A wake-up without a command (a timed-out wait that returned early, or a look at the
      // lock) waits on.
      if (got != RecvStatus::Timeout || left <= std::chrono::milliseconds(0)) break;
      if (!ctx.app->at_work()) return;
    }
    if (got == RecvStatus::Value) {
      if (!handle_engine_command(ctx, command)) stop = true;
      while (!stop && ctx.commands.try_recv(command) == RecvStatus::Value) {
        if (!handle_engine_command(ctx, command)) stop = true;
      }
    }
    if (ctx.app->ending()) return;
    if (stop || got == RecvStatus::Closed || ctx.app->quit.load()) break;
  }
  ctx.save_state(true);
}

void engine_thread_body(std::shared_ptr<AppState> state, CommandChannel::Receiver commands,
                        std::function<int64_t()> clock) {
  int status = 0;
  const std::shared_ptr<AppState> app = state;
  {
    std::unique_ptr<EngineContext> ctx;
    try {
      ctx = std::make_unique<EngineContext>(std::move(state), std::move(commands), std::move(clock));
      run_engine(*ctx);
    } catch (...) {
      // Without its engine the app would sit in the tray uploading and saving nothing: it ends
      // instead, keeping what the state holds so far.
      status = kEngineFailedStatus;
      try {
        log_line(kError, fmt::format("{}: {}", ctx ? "the engine stopped" : "the engine could not start",
                                     caught_exception_text()));
        if (ctx) (void)ctx->write_state();
      } catch (...) {
      }
    }
  }
  // The copy ends with its engine, by the way out: the links it did not handle go to the copy
  // that runs next. Once another way out has begun (the home lost, the menu's quit), that one
  // ends the process.
  app->end_here(EndCause::Quit, status);
}

}  // namespace kv
