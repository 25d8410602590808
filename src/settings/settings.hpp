#pragma once
// The user's settings: settings.json in the app home folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "settings/site_settings.hpp"

namespace kv {

enum class LogArchive { Compress, Delete, Keep };

struct Settings {
  std::string api_base;
  std::vector<std::string> wow_roots;
  std::map<std::string, std::string> client_overrides;
  uint32_t log_retention_days = 14;
  LogArchive log_archive = LogArchive::Compress;
  bool paused = false;
  bool autostart = true;
  Share share;
  bool upload_combat_logs = true;
  bool auto_updates = false;
  std::optional<std::string> auto_update_notice;
  bool install_kv_stats = true;
  bool install_kv_speed = true;
  bool setup_done = false;
  bool low_priority = true;
  std::optional<SiteSettings> site;

  bool operator==(const Settings&) const = default;

  static Settings defaults();
  Settings clone() const { return *this; }
  // The site's choice for the character, else the local sharing choice (private, no levelling).
  CharChoice char_choice_for(std::string_view character) const;
  static rec::Reader<Settings> deserialize();
};

// A policy answering for one settings snapshot; the snapshot must outlive the policy.
CharacterPolicy settings_character_policy(const Settings& settings);

std::string_view log_archive_text(LogArchive a);
Result<LogArchive> log_archive_from_text(std::string_view text);

std::filesystem::path settings_path();

// The settings in their file form: pretty, declared order, no final newline.
std::string serialize_settings(const Settings& s);
// Reads settings.json text; the error carries " at line L column C".
Result<Settings> parse_settings(std::string_view text);
// Never fails: defaults for a missing file; for a damaged one a WARN line, a ".broken" copy and
// defaults.
Settings load_settings();
// Writes the file through settings.tmp with a flush before the rename.
Outcome write_settings_file(const Settings& s);
// What a person is told when a change of theirs could not be saved: what was asked, that it was
// not kept, and the save's own error ("{what} was not saved: {cause}").
std::string not_saved_text(std::string_view what, std::string_view cause);

// Pieces used by the control page's settings route and state reply.
// The most extra game folders the settings route stores; each one is searched at every pass.
inline constexpr std::size_t kMaxWowRoots = 64;
// The next string element (from `index` on) whose trimmed text is not empty; `index` moves past it.
std::optional<std::string> next_nonblank_string(const Json& array, std::size_t& index);
std::optional<std::pair<std::string, std::string>> client_override_value(const std::string& key, const Json& value);
std::map<std::string, std::string> parse_client_overrides(const Json& object);
void json_map_put_share(Json& map, const Share& share);
void json_map_put_site_app(Json& map, const SiteApp& app);
void json_map_put_site(Json& map, const std::optional<SiteSettings>& site);

}  // namespace kv
