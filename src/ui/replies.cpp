#include "ui/replies.hpp"

#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "outbox/installed_report.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The stored form, keys sorted like every object of the replies.
Json whoami_json(const WhoAmI& w) { return Json(whoami_to_ordered(w)); }

Json client_row_json(const ClientRow& row) {
  // Both addons always have a key, so the page can tell "not installed" from a missing report.
  Json addons = Json::object();
  addons[std::string(kStatsAddon)] = nullptr;
  addons[std::string(kSpeedAddon)] = nullptr;
  for (const auto& [name, version] : row.addons) addons[name] = optional_text(version);

  Json o = Json::object();
  o["folder"] = row.folder;
  o["dir"] = row.dir;
  o["root"] = row.root;
  o["flavor"] = row.flavor;
  o["flavor_source"] = row.flavor_source;
  o["running"] = row.running;
  o["ignored"] = row.ignored;
  o["addons"] = std::move(addons);
  return o;
}

}  // namespace

Json strings_to_json_array(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

Json settings_json(const Settings& settings) {
  // settings.json's own writer, so the page sees exactly the saved form; reading its text back
  // into a kv::Json sorts the keys. That text is written with replacement and always parses; the
  // fallback only keeps the reply an object.
  Json value = Json::parse(serialize_settings(settings), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return Json::object();
  return value;
}

void serialize_client_rows(Json& status, const std::vector<ClientRow>& rows) {
  Json clients = Json::array();
  for (const ClientRow& row : rows) clients.push_back(client_row_json(row));
  status["clients"] = std::move(clients);
}

void status_json_put_queued(Json& status, uint64_t queued) { status["queued"] = queued; }

Json status_json(const Status& s) {
  Json o = Json::object();
  o["version"] = s.version;
  o["phase"] = s.phase;
  o["detail"] = s.detail;
  o["paired"] = s.paired;
  o["whoami"] = s.whoami ? whoami_json(*s.whoami) : Json(nullptr);
  o["wow_running"] = s.wow_running;
  status_json_put_queued(o, s.queued);
  o["sent_this_run"] = s.sent_this_run;
  o["last_upload_at"] = optional_text(s.last_upload_at);
  o["last_error"] = optional_text(s.last_error);
  o["rejected"] = strings_to_json_array(s.rejected);
  o["notes"] = strings_to_json_array(s.notes);
  serialize_client_rows(o, s.clients);
  o["busy"] = optional_text(s.busy);
  o["key_id"] = optional_text(s.key_id);
  o["auto_next"] = optional_text(s.auto_next);
  o["auto_last"] = optional_text(s.auto_last);
  return o;
}

Json ui_state_json(AppState& state) {
  // Each snapshot takes and releases its own lock; never both at once.
  const Settings settings = state.settings_snapshot();
  const Status status = state.status_snapshot();

  Json o = Json::object();
  o["data_dir"] = path_to_string_lossy(app_home_dir());
  o["platform"] = "macos";
  o["settings"] = settings_json(settings);
  o["status"] = status_json(status);
  return o;
}

void append_outbox_preview_items(std::vector<PreviewItem>&& rows, Json& items) {
  if (!items.is_array()) items = Json::array();
  for (PreviewItem& row : rows) {
    Json item = Json::object();
    item["state"] = std::move(row.state);
    item["file"] = std::move(row.file_name);
    item["envelope"] = std::move(row.envelope);
    items.push_back(std::move(item));
  }
  rows.clear();
}

std::vector<std::string> log_ring_lines() {
  auto ring = lock_log_ring();
  if (ring.poisoned) return {};
  return {ring.lines.begin(), ring.lines.end()};
}

Json log_reply_json() {
  // The copy is taken first, so the log lock is not held while the value is built.
  const std::vector<std::string> lines = log_ring_lines();
  Json o = Json::object();
  o["lines"] = strings_to_json_array(lines);
  return o;
}

}  // namespace kv
