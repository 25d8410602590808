// The status snapshot: built early in every pass, before its drain and at its end.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/constants.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/private_key.hpp"
#include "engine/engine.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "secrets/secret_store.hpp"

namespace kv {

namespace {

ClientRow client_row(const WowClient& client, const RunningClients& running) {
  ClientRow row;
  row.folder = client.name;
  row.dir = path_to_string_lossy(client.folder);
  row.root = path_to_string_lossy(client.root);
  row.flavor = client.flavor ? std::string(flavor_word(*client.flavor)) : std::string("other");
  row.flavor_source = client.flavor_source;
  row.running = running.runs_in_install(client.folder);
  row.ignored = client.ignored;
  for (std::string_view name : {kSpeedAddon, kStatsAddon})
    row.addons[std::string(name)] = read_installed_addon_version(client.folder, name);
  return row;
}

// The status's phase and the sentence that goes with it; the first rule that holds wins.
struct StatusPhase {
  std::string phase, detail;
};
StatusPhase status_phase(const EngineContext& ctx, const Settings& settings, uint64_t queued, bool wow_running,
                         int64_t now) {
  if (!ctx.upload_key)
    return {"Not paired", fmt::format("Make an upload key on {}/me/app and press Open in Korvane", kServiceHost)};
  if (settings.paused) return {"Paused", "Uploads are paused"};
  // Documents wait for the queue to take them: whatever the queue holds meanwhile, not everything
  // made is on its way.
  if (auto waiting = waiting_detail(ctx.waiting)) return {"Waiting", std::move(*waiting)};
  // What this run did is not on the disk: a restart would do part of it again.
  if (ctx.state_save_error) return {"Waiting", "Progress waiting to be saved"};
  if (queued > 0 && now >= ctx.next_upload_at) return {"Uploading", fmt::format("{} upload(s) to send", queued)};
  if (queued > 0) return {"Waiting", fmt::format("{} upload(s) waiting for the site", queued)};
  if (wow_running) return {"Watching", "WoW is running; uploads follow each pull and logout"};
  return {"Up to date", "Sleeping until WoW starts"};
}

}  // namespace

void show_phase_now(EngineContext& ctx) {
  const Settings settings = ctx.app->settings_snapshot();
  const uint64_t queued = outbox_list(ctx.outbox).size();
  const int64_t now = ctx.now();
  ctx.app->update_status([&](Status& s) {
    StatusPhase phase = status_phase(ctx, settings, queued, s.wow_running, now);
    s.phase = std::move(phase.phase);
    s.detail = std::move(phase.detail);
    s.queued = queued;
  });
}

void status_step(EngineContext& ctx, const Settings& settings, const RunningClients& running) {
  const uint64_t queued = outbox_list(ctx.outbox).size();

  std::vector<ClientRow> clients;
  for (const WowClient& client : ctx.installs) clients.push_back(client_row(client, running));

  std::vector<std::string> notes;
  for (const auto& [folder, addons] : ctx.state.pending_addon_updates) {
    notes.push_back(fmt::format("{} update ready for {}: it installs when that WoW closes, then restart WoW to load it.",
                                fmt::join(addons, " and "), utf8_lossy(std::filesystem::path(folder).filename().native())));
  }
  if (std::none_of(clients.begin(), clients.end(), [](const ClientRow& r) { return r.flavor == "forever"; }))
    notes.emplace_back("No WoW: Forever folder found yet. Add your WoW folder in Settings if it lives somewhere unusual.");

  const int64_t now = ctx.now();
  StatusPhase phase = status_phase(ctx, settings, queued, running.any_running, now);

  // The step only reads the stored key; it never makes one.
  std::optional<std::string> key_id;
  if (auto text = get_secret(kPrivateKeyItem)) {
    if (auto key = private_key_from_text(*text)) key_id = key_id_of(*key);
  }
  std::optional<std::string> auto_next;
  if (settings.auto_updates)
    auto_next = format_local(sat_add(now, std::max<int64_t>(sat_sub(ctx.next_update_check_at, now), 0)), "%H:%M");

  ctx.app->update_status([&](Status& s) {
    s.version = std::string(kAppVersion);
    s.phase = std::move(phase.phase);
    s.detail = std::move(phase.detail);
    s.paired = ctx.upload_key.has_value();
    s.whoami = ctx.state.whoami;
    s.wow_running = running.any_running;
    s.queued = queued;
    s.notes = std::move(notes);
    s.clients = std::move(clients);
    s.key_id = std::move(key_id);
    s.auto_next = std::move(auto_next);
    s.auto_last = ctx.auto_update_outcome;
    // Shown while it lasts, over whatever the pass showed since.
    if (ctx.state_save_error) s.last_error = state_save_error_text(*ctx.state_save_error);
  });
}

}  // namespace kv
