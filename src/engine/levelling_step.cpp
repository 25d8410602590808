// The pass's levelling step: each changed per-character VA-Dodov.lua of the stats installations
// becomes one "levelling" document, for the characters whose choice shares levelling.
#include <fmt/core.h>

#include <optional>
#include <string>

#include "addon_data/levelling.hpp"
#include "combatlog/log_files.hpp"
#include "core/constants.hpp"
#include "core/saturating.hpp"
#include "engine/engine.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "settings/log.hpp"
#include "wow/installations.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// One installation's VA-Dodov version, read when the first of its files needs it.
class InstalledSpeedAddon {
 public:
  explicit InstalledSpeedAddon(const fs::path& client_folder) : folder_(client_folder) {}
  const std::optional<std::string>& version() {
    if (!read_) {
      version_ = read_installed_addon_version(folder_, kSpeedAddon);
      read_ = true;
    }
    return version_;
  }

 private:
  const fs::path& folder_;
  bool read_ = false;
  std::optional<std::string> version_;
};

// True when the file's document was queued.
bool levelling_file(EngineContext& ctx, const Settings& settings, OutboxBatch& batch, InstalledSpeedAddon& addon,
                    const fs::path& path, int64_t t) {
  const std::string state_key = fmt::format("levelling:{}", path_to_string_lossy(path));
  const int64_t mtime = file_mtime_unix_secs(path);
  // The game may still be writing a file younger than this.
  if (!secs_since_at_least(t, mtime, kSettleSecs)) return false;
  if (auto stored = ctx.state.sv_mtimes.find(state_key); stored != ctx.state.sv_mtimes.end() && stored->second == mtime)
    return false;
  // Stored before reading: a file that fails, or whose character shares no levelling, waits for
  // its next change.
  ctx.state.sv_mtimes[state_key] = mtime;
  ctx.state_dirty = true;

  // .../<realm>/<character>/SavedVariables/VA-Dodov.lua
  const fs::path character_folder = path.parent_path().parent_path();
  const std::string name = file_name_lossy(character_folder);
  const std::string realm = file_name_lossy(character_folder.parent_path());
  if (name.empty() || realm.empty()) return false;

  const std::string key = character_key(ctx.stats_chars, name, realm);
  if (!settings.char_choice_for(key).levelling) return false;

  auto tarnwick = read_levelling_saved_data(path);
  if (!tarnwick) {
    log_line(kWarn, fmt::format("{} data for {}: {}", kSpeedAddon, key, tarnwick.error()));
    return false;
  }
  const int64_t revision = settings.site ? settings.site->rev : 0;
  const auto doc = build_levelling_document(*tarnwick, ctx.stats_chars, name, realm, addon.version(), revision);
  if (!doc) return false;
  const Json envelope = build_upload_envelope(doc->kind, doc->subject, doc->digest, doc->characters, std::nullopt,
                                              doc->payload);
  auto queued = batch.enqueue(doc->kind, doc->subject, doc->digest, envelope);
  if (!queued) {
    warn_and_show_error(*ctx.app, queued.error().text);
    return false;
  }
  return *queued;
}

}  // namespace

void queue_levelling_documents(EngineContext& ctx, const Settings& settings, int64_t t) {
  OutboxBatch batch(ctx.outbox, ctx.state.sent);
  std::size_t queued = 0;
  for (const WowClient& client : stats_installations(ctx.installs)) {
    InstalledSpeedAddon addon(client.folder);
    for (const fs::path& path : character_saved_variables_files(client.folder, kSpeedAddon)) {
      // A fault ends only this file; its time is stored already, so it is not tried again
      // until it changes.
      try {
        queued += levelling_file(ctx, settings, batch, addon, path, t);
      } catch (...) {
        report_caught(*ctx.app, "{} data: {}", kSpeedAddon, path_to_string_lossy(path));
      }
    }
  }
  if (queued > 0) log_line(kInfo, fmt::format("queued {} levelling upload(s) from {} data", queued, kSpeedAddon));
}

}  // namespace kv
