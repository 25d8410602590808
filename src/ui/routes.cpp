#include "ui/routes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "addon_data/fields.hpp"
#include "addon_data/private_section.hpp"
#include "addon_data/stats.hpp"
#include "api/client.hpp"
#include "api/pairing.hpp"
#include "api/whoami.hpp"
#include "app/app_state.hpp"
#include "app/control_client.hpp"
#include "core/constants.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/time.hpp"
#include "crypto/private_key.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/settings.hpp"
#include "ui/replies.hpp"
#include "wow/installations.hpp"

namespace kv {

namespace {

namespace fs = std::filesystem;
using Kind = EngineCommand::Kind;

// ---- reading request bodies -------------------------------------------------------------------
// A member of the wrong JSON type counts as not given; a body that is not an object has none.

const Json* member(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::optional<bool> bool_member(const Json& body, const char* name) {
  const Json* v = member(body, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> string_member(const Json& body, const char* name) {
  const Json* v = member(body, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only integers written without a fraction or exponent, and not below zero.
std::optional<uint64_t> whole_number_member(const Json& body, const char* name) {
  const Json* v = member(body, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// ---- small replies ----------------------------------------------------------------------------

Json ok() {
  Json o = Json::object();
  o["ok"] = true;
  return o;
}

Json key_id_reply(const PrivateKey& key) {
  Json o = Json::object();
  o["key_id"] = key_id_of(key);
  return o;
}

RouteResult send(AppState& app, Kind kind) {
  app.send_command(EngineCommand::of(kind));
  return ok();
}

// ---- the routes -------------------------------------------------------------------------------

RouteResult quit(AppState& app) {
  app.ask_to_quit();
  return ok();
}

// A change the settings file could not take is not in force: the reply says so, with the cause.
RouteResult not_saved(std::string_view cause) { return route_error_from_text(not_saved_text(kChangeNotSaved, cause)); }

RouteResult dismiss_notice(AppState& app) {
  if (auto saved = app.update_settings([](Settings& s) { s.auto_update_notice.reset(); }); !saved)
    return not_saved(saved.error());
  return ui_state_json(app);
}

RouteResult recovery_code(AppState&) {
  auto key = load_or_create_private_key();
  if (!key) return route_error_from_text(key.error());
  Json o = Json::object();
  o["code"] = encode_recovery_code(*key);
  o["key_id"] = key_id_of(*key);
  return o;
}

RouteResult restore_recovery_code(const Json& body, AppState& app) {
  auto key = parse_recovery_code(string_member(body, "code").value_or(""));
  if (!key) return route_error_from_text(key.error());
  if (auto stored = store_private_key(*key); !stored) return route_error_from_text(stored.error());
  app.send_command(EngineCommand::of(Kind::UploadNow));
  return key_id_reply(*key);
}

RouteResult new_private_key(AppState& app) {
  const PrivateKey key = generate_private_key();
  if (auto stored = store_private_key(key); !stored) return route_error_from_text(stored.error());
  app.send_command(EngineCommand::of(Kind::UploadNow));
  return key_id_reply(key);
}

RouteResult pair(const Json& body, AppState& app) {
  // pair_with_upload_key trims the key and keeps it out of its texts and the log.
  const std::string key = unicode_trim(string_member(body, "key").value_or(""));
  auto who = pair_with_upload_key(app.settings_snapshot().api_base, key);
  if (!who) return route_error_from_text(who.error());
  app.send_command(EngineCommand::of(Kind::KeyChanged));
  app.send_command(EngineCommand::of(Kind::UploadNow));
  Json o = Json::object();
  o["name"] = who->name;
  o["paired"] = true;
  return o;
}

RouteResult unpair(AppState& app) {
  delete_secret(kUploadKeyItem);
  app.send_command(EngineCommand::of(Kind::KeyChanged));
  Json o = Json::object();
  o["paired"] = false;
  return o;
}

// The page's links are built on the stored api_base as it is (a trailing slash stays), so a base
// on another host is refused by the site-link check rather than opened.
std::string site_address(std::string_view which, AppState& app) {
  const std::string base = app.settings_snapshot().api_base;
  if (which == "me") {
    if (auto profile = WhoAmI::into_profile_url(app.status_snapshot().whoami)) return *profile;
    return base + "/me";
  }
  if (which == "app") return base + "/me/app";
  if (which == "privacy") return base + "/privacy";
  if (which == "downloads") return base + "/downloads";
  if (which == "characters") return base + "/characters";
  return base + "/";
}

RouteResult open_page(const Json& body, AppState& app) {
  const std::string which = string_member(body, "which").value_or("site");
  // The page says a page is opening only when it was handed to the opener.
  auto opened = which == "data" ? open_with_system(path_to_string_lossy(app_home_dir()))
                                : open_site_link(site_address(which, app));
  if (!opened) return route_error_from_text(opened.error());
  return ok();
}

// A second start of the app hands over its arguments: its korvane:// links go to the engine with
// their letters as they came, and it may ask for the page to be shown.
RouteResult forward(const Json& body, AppState& app) {
  std::vector<std::string> links;
  if (const Json* args = member(body, "args"); args && args->is_array()) {
    for (const Json& arg : *args) {
      if (!arg.is_string()) continue;
      const auto& text = arg.get_ref<const std::string&>();
      if (starts_with_ascii_ci(text, "korvane://")) links.push_back(text);
    }
  }
  // Taken as one with the quit: a forward that meets the quit just now takes nothing, and the
  // start asks again (the gate then refuses it as quitting).
  if (!app.take_forwarded_links(links)) return route_error_from_text(kQuittingText);
  if (bool_member(body, "show") == true) app.open_control_page(string_member(body, "page").value_or(""));
  return ok();
}

RouteResult start_uninstall(AppState& app) {
  // Its questions would not be shown, and without them it changes nothing: the page says so and
  // names the way that works.
  if (!dialogs_can_be_shown()) return route_error_from_text(report_uninstall_without_questions());
  // The uninstall thread holds a counted reference to the shared state for its life.
  std::shared_ptr<AppState> shared = app.weak_from_this().lock();
  if (!shared) return route_error_from_text("the app state is not shared");
  // The uninstall ends the process itself; the page gets its answer before that.
  auto started = spawn_named_thread("uninstall", 0, [shared = std::move(shared)]() mutable {
    uninstall_thread_body(std::move(shared));
  });
  if (!started) return route_error_from_text(started.error());
  return ok();
}

// ---- settings ---------------------------------------------------------------------------------

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The members after auto_updates, in their order, on the settings as they are stored now. The
// first refusal ends the change with nothing saved.
Outcome apply_settings_members(const Json& body, std::optional<bool> auto_updates, Settings& s) {
  if (!body.is_object()) return {};
  if (auto_updates) {
    s.auto_updates = *auto_updates;
    s.auto_update_notice.reset();
  }
  const std::pair<const char*, bool Settings::*> flags[] = {
      {"paused", &Settings::paused},
      {"autostart", &Settings::autostart},
      {"upload_combat_logs", &Settings::upload_combat_logs},
      {"install_kv_stats", &Settings::install_kv_stats},
      {"install_kv_speed", &Settings::install_kv_speed},
      {"setup_done", &Settings::setup_done},
  };
  for (const auto& [name, field] : flags)
    if (auto v = bool_member(body, name)) s.*field = *v;

  if (const Json* share = member(body, "share"); share && share->is_object()) {
    if (auto v = bool_member(*share, "gold")) s.share.gold = *v;
    if (auto v = bool_member(*share, "bags")) s.share.bags = *v;
    if (auto v = bool_member(*share, "bank")) s.share.bank = *v;
  }

  if (auto days = whole_number_member(body, "log_retention_days"))
    s.log_retention_days = *days == 0 ? 1 : *days < 365 ? static_cast<uint32_t>(*days) : 365;

  if (auto word = string_member(body, "log_archive")) {
    auto archive = log_archive_from_text(*word);
    if (!archive) return fail("log_archive is compress, delete or keep");
    s.log_archive = *archive;
  }

  if (const Json* roots = member(body, "wow_roots"); roots && roots->is_array()) {
    // Each folder once, by the key installations are compared by, in the order first given; a
    // text seen before is passed over without looking at the disk again.
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen_texts, kept_folders;
    std::size_t index = 0;
    while (auto root = next_nonblank_string(*roots, index)) {
      if (!seen_texts.insert(*root).second) continue;
      if (!kept_folders.insert(display_path(*root)).second) continue;
      if (kept.size() == kMaxWowRoots) return fail(fmt::format("wow_roots holds at most {} folders", kMaxWowRoots));
      // Only new entries must exist: a folder that has gone away can still be kept or removed.
      const bool stored = std::find(s.wow_roots.begin(), s.wow_roots.end(), *root) != s.wow_roots.end();
      if (!stored && !is_folder(*root)) return fail(fmt::format("{} is not a folder on this computer", *root));
      kept.push_back(std::move(*root));
    }
    s.wow_roots = std::move(kept);
  }

  if (const Json* overrides = member(body, "client_overrides"); overrides && overrides->is_object())
    s.client_overrides = parse_client_overrides(*overrides);
  return {};
}

RouteResult change_settings(const Json& body, AppState& app) {
  // The site hears of the automatic-update choice first, outside the settings lock: a network
  // call must not hold up other changes. When it fails, nothing is changed here either.
  const std::optional<bool> auto_updates = bool_member(body, "auto_updates");
  bool site_told = false;
  if (auto_updates) {
    if (const auto key = read_upload_key()) {
      const ApiClient client(app.settings_snapshot().api_base);
      if (auto sent = upload_app_settings(client, *key, *auto_updates); !sent)
        return route_error_from_text(fmt::format("Couldn't save that on {} ({}). Try again in a minute.",
                                                 kServiceHost, sent.error().display()));
      site_told = true;
    }
  }
  // The route's own refusals say why by themselves; a failed save says that nothing was kept.
  bool refused = false;
  auto saved = app.try_update_settings([&](Settings& s) {
    Outcome applied = apply_settings_members(body, auto_updates, s);
    refused = !applied;
    return applied;
  });
  if (!saved) return refused ? route_error_from_text(saved.error()) : not_saved(saved.error());
  if (site_told) app.send_command(EngineCommand::of(Kind::SyncSiteSettings));
  return ui_state_json(app);
}

// ---- the data preview -------------------------------------------------------------------------

// What the queue holds, then what the stats addon's saved files would send if read now. Nothing
// is queued; only the queue folders and the private key may be created.
RouteResult preview(AppState& app) {
  Json items = Json::array();
  append_outbox_preview_items(outbox_preview_items(outbox_dir(app_home_dir())), items);

  const Settings settings = app.settings_snapshot();
  StatsUploadInputs inputs = settings_stats_upload_inputs(settings);
  if (auto loaded = load_or_create_private_key()) inputs.key = *loaded;
  inputs.guild_banks_denied_until = app.guild_banks_denied_until.load();
  inputs.now = now_unix();
  const std::string key_id = inputs.key ? key_id_of(*inputs.key) : std::string();

  for (const fs::path& file : stats_saved_files(discover_wow_clients(settings))) {
    const auto read = read_stats_saved_tree(file);
    if (!read) continue;
    const SavedVarsNode& db = read->root();
    const SavedVarsNode* privates = json_member(db, "private");
    const std::string file_text = path_to_string_lossy(file);
    const StatsUploads uploads = stats_uploads(db, inputs);
    for (const DocumentItem& doc : uploads.documents) {
      Json item = Json::object();
      item["envelope"] = uploads.envelope(doc);
      item["file"] = file_text;
      item["state"] = "now";
      if (doc.kind == kKindPrivateBlob && inputs.key && privates) {
        if (const SavedVarsNode* entry = json_member(*privates, doc.subject)) {
          // Shown only to the user: the plain form of what the envelope carries encrypted.
          item["your_eyes_only"] = build_private_section(doc.subject, *entry);
          item["key_id"] = key_id;
        }
      }
      items.push_back(std::move(item));
    }
  }
  Json o = Json::object();
  o["items"] = std::move(items);
  return o;
}

}  // namespace

RouteResult route_error_from_text(std::string_view text) { return fail(std::string(text)); }

RouteResult route_api_request(std::string_view method, std::string_view path, const Json& body, AppState& app) {
  if (method == "GET") {
    if (path == "/api/log") return log_reply_json();
    if (path == "/api/state") return ui_state_json(app);
    if (path == "/api/preview") return preview(app);
    if (path == "/api/recovery") return recovery_code(app);
  } else if (method == "POST") {
    if (path == "/api/pair") return pair(body, app);
    if (path == "/api/open") return open_page(body, app);
    if (path == "/api/quit") return quit(app);
    if (path == "/api/unpair") return unpair(app);
    if (path == "/api/rescan") return send(app, Kind::Rescan);
    if (path == "/api/forward") return forward(body, app);
    if (path == "/api/settings") return change_settings(body, app);
    if (path == "/api/recovery") return restore_recovery_code(body, app);
    if (path == "/api/uninstall") return start_uninstall(app);
    if (path == "/api/upload-now") return send(app, Kind::UploadNow);
    if (path == "/api/check-updates") return send(app, Kind::CheckUpdates);
    if (path == "/api/dismiss-notice") return dismiss_notice(app);
    if (path == "/api/new-private-key") return new_private_key(app);
  }
  return route_error_from_text(fmt::format("no route {} {}", method, path));
}

}  // namespace kv
