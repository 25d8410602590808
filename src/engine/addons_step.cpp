// The engine's addon installation run: the installer over the known installations, its report in
// the log and its errors in the status.
#include <fmt/core.h>

#include "addons/installer.hpp"
#include "core/constants.hpp"
#include "engine/engine.hpp"
#include "settings/log.hpp"
#include "wow/running_clients.hpp"

namespace kv {

void install_addons_now(EngineContext& ctx) {
  // An uninstall under way removes the addons; installing them now would put them back.
  if (ctx.app->uninstalling.load()) return;
  const Settings settings = ctx.app->settings_snapshot();
  if (ctx.installs.empty()) ctx.installs = discover_wow_clients(settings);
  const RunningClients running = running_game_clients(ctx.installs);
  const std::vector<AddonPackage> packages = ctx.addon_packages();
  const InstallReport report = install_companion_addons(ctx.installs, running, settings.install_kv_stats,
                                                        settings.install_kv_speed, ctx.state, packages);
  if (!report.installed.empty() || !report.removed.empty() || !report.migrated.empty())
    log_line(kInfo, fmt::format("addons: installed {} removed {} migrated {}", quoted_list(report.installed),
                                quoted_list(report.removed), report.migrated.size()));
  for (const std::string& error : report.errors)
    warn_and_show_error(*ctx.app, fmt::format("Addon install failed: {}", error));
  ctx.state_dirty = true;
  // A replaced stats-addon folder lost the plans written into it.
  (void)write_talent_plans_lua(ctx);
}

void enable_addon_in_settings(Settings& settings, std::string_view name) {
  if (name == kStatsAddon) settings.install_kv_stats = true;
  if (name == kSpeedAddon) settings.install_kv_speed = true;
}

bool companion_addon_by_name(std::string_view name) { return name == kStatsAddon || name == kSpeedAddon; }

}  // namespace kv
