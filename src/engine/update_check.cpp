// The automatic update check: every six hours (first two minutes after start) the signed release
// manifest is fetched; newer addon packages are stored and installed at once, and a newer app is
// installed as soon as no game client runs, handing over to the new copy.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/saturating.hpp"
#include "core/time.hpp"
#include "engine/engine.hpp"
#include "platform/platform.hpp"
#include "release/download.hpp"
#include "release/verify.hpp"
#include "settings/log.hpp"
#include "updater/app_update.hpp"
#include "updater/plan.hpp"

namespace kv {

namespace {

std::string without_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string installed_part(const std::vector<std::string>& stored) {
  return stored.empty() ? std::string() : fmt::format("installed {}. ", fmt::join(stored, ", "));
}

}  // namespace

Outcome download_and_install_app(EngineContext& ctx, const Package& package, std::string_view version) {
  auto bytes = download_checked(ctx.api, package.url, package.size, package.sha256);
  if (!bytes) return fail(std::move(bytes.error()));
  // The download may take a while: a copy that lost its home meanwhile neither saves nor starts
  // a new copy beside the one that runs there now (the home's gate lets neither through).
  ctx.save_state(true);
  return install_app_update(*bytes, version);
}

void hand_over_to_new_copy(EngineContext& ctx, std::string_view line) {
  log_line(kInfo, line);
  if (ctx.link_at_hand != 0) ctx.app->link_handled(ctx.link_at_hand);
  ctx.app->ask_to_quit();
  ctx.app->end_here(EndCause::Quit, 0);
  std::abort();  // the process has ended
}

void automatic_update_check(EngineContext& ctx, const Settings&, const RunningClients& running, int64_t t) {
  bool game_ran = false;
  if (t >= ctx.next_update_check_at) {
    ctx.next_update_check_at = sat_add(t, kUpdateCheckEverySecs);
    game_ran = running.any_running;
  } else if (!(ctx.deferred_app_version && !running.any_running)) {
    return;
  }

  const Settings settings = ctx.app->settings_snapshot();
  const std::string checked_at = format_local(ctx.now(), "%H:%M");

  auto manifest = fetch_verified_manifest(ctx.api, release_manifest_url(settings.api_base), ctx.state, ctx.release_key);
  if (!manifest) {
    log_line(kInfo, fmt::format("automatic update check: {}", manifest.error()));
    ctx.auto_update_outcome = fmt::format("Checked at {}: couldn't reach {}, trying again later.", checked_at, kServiceHost);
    return;
  }
  ctx.state_dirty = true;

  // Planned against the packages the installer offers, so one stored by an earlier check counts.
  const UpdatePlan plan = plan_update_with(*manifest, ctx.addon_packages());

  std::vector<std::string> stored;
  for (const AddonSpec& entry : plan.addons) {
    auto bytes = download_checked(ctx.api, entry.url.value_or(""), entry.size, entry.sha256);
    Outcome kept = bytes ? store_addon_package(entry, *bytes) : Outcome(fail(bytes.error()));
    if (kept) {
      stored.push_back(fmt::format("{} {}", entry.name, entry.version));
    } else {
      log_line(kWarn, fmt::format("automatic update of {} {}: {}", entry.name, entry.version, kept.error()));
    }
  }
  if (!stored.empty()) {
    ctx.installs_scanned_at = 0;
    ctx.installs = discover_wow_clients(settings);
    install_addons_now(ctx);
    log_line(kInfo, fmt::format("automatic update: {}", fmt::join(stored, ", ")));
  }

  std::optional<std::string> app_failure;
  if (plan.app) {
    const std::string& version = manifest->app.version;
    if (game_ran) {
      if (ctx.deferred_app_version != version)
        log_line(kInfo, fmt::format("automatic update: Korvane {} waits until WoW closes", version));
      ctx.deferred_app_version = version;
    } else if (const Package* package = manifest->app.macos_universal_package()) {
      set_status_line(*ctx.app, fmt::format("Updating to Korvane {}", version));
      const Outcome installed = download_and_install_app(ctx, *package, version);
      set_status_line(*ctx.app, std::nullopt);
      if (installed) {
        hand_over_to_new_copy(ctx, fmt::format("automatic update: handing over to {}", version));
      } else {
        log_line(kWarn, fmt::format("automatic update to {}: {}", version, installed.error()));
        ctx.deferred_app_version.reset();
        app_failure = fmt::format("Korvane {} didn't install ({}).", version, installed.error());
      }
    }
  } else {
    ctx.deferred_app_version.reset();
  }

  if (app_failure) {
    ctx.auto_update_outcome = fmt::format("Checked at {}: {}{}", checked_at, installed_part(stored), *app_failure);
  } else if (stored.empty() && !ctx.deferred_app_version) {
    ctx.auto_update_outcome = fmt::format("Checked at {}: everything is up to date.", checked_at);
  } else {
    std::string text = fmt::format("Checked at {}: {}", checked_at, installed_part(stored));
    if (ctx.deferred_app_version) text += fmt::format("Korvane {} goes in when WoW closes.", *ctx.deferred_app_version);
    ctx.auto_update_outcome = without_trailing_space(std::move(text));
  }
}

}  // namespace kv
