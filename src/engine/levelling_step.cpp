// The pass's levelling step: each changed per-character VA-Dodov.lua of the stats installations
// becomes one "levelling" document, for the characters whose choice shares levelling.
#include <fmt/core.h>

#include <optional>
#include <set>
#include <string>

#include "addon_data/levelling.hpp"
#include "combatlog/log_files.hpp"
#include "core/constants.hpp"
#include "core/fault.hpp"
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

// Stored once the file has been handled, so it is not read again until it changes; it waits no
// longer.
void store_time(EngineContext& ctx, const std::string& state_key, int64_t mtime) {
  ctx.state.sv_mtimes[state_key] = mtime;
  ctx.state_dirty = true;
  stop_waiting(ctx, state_key);
}

// The file's document, queued when it shares its levelling. A file that fails, whose character
// shares no levelling or that gives no document waits for its next change; one whose document
// waits for the queue is read again at the next pass.
void levelling_file(EngineContext& ctx, const Settings& settings, OutboxBatch& batch, InstalledSpeedAddon& addon,
                    const fs::path& path, const std::string& state_key, int64_t mtime, int64_t t,
                    std::size_t& queued) {
  // .../<realm>/<character>/SavedVariables/VA-Dodov.lua
  const fs::path character_folder = path.parent_path().parent_path();
  const std::string name = file_name_lossy(character_folder);
  const std::string realm = file_name_lossy(character_folder.parent_path());
  if (name.empty() || realm.empty()) return store_time(ctx, state_key, mtime);

  const std::string key = character_key(ctx.stats_chars, name, realm);
  if (!settings.char_choice_for(key).levelling) return store_time(ctx, state_key, mtime);

  auto tarnwick = read_levelling_saved_data(path);
  if (!tarnwick) {
    log_line(kWarn, fmt::format("{} data for {}: {}", kSpeedAddon, key, tarnwick.error()));
    return store_time(ctx, state_key, mtime);
  }
  const int64_t revision = settings.site ? settings.site->rev : 0;
  alloc_fault_point(AllocFaultSite::Levelling);
  const auto doc = build_levelling_document(*tarnwick, ctx.stats_chars, name, realm, addon.version(), revision);
  if (!doc) return store_time(ctx, state_key, mtime);
  SourceDocuments documents(ctx, batch, SourceKind::LevellingFile, state_key, t);
  documents.queue(*doc, std::nullopt);
  queued += documents.queued();
  if (documents.finish()) store_time(ctx, state_key, mtime);
}

}  // namespace

void queue_levelling_documents(EngineContext& ctx, const Settings& settings, int64_t t) {
  OutboxBatch batch(ctx.outbox, ctx.state.sent);
  std::size_t queued = 0;
  std::set<std::string, std::less<>> walked;
  for (const WowClient& client : stats_installations(ctx.installs)) {
    InstalledSpeedAddon addon(client.folder);
    for (const fs::path& path : character_saved_variables_files(client.folder, kSpeedAddon)) {
      const std::string state_key = fmt::format("levelling:{}", path_to_string_lossy(path));
      walked.insert(state_key);
      const int64_t mtime = file_mtime_unix_secs(path);
      // The game may still be writing a file younger than this.
      if (!secs_since_at_least(t, mtime, kSettleSecs)) continue;
      if (auto stored = ctx.state.sv_mtimes.find(state_key);
          stored != ctx.state.sv_mtimes.end() && stored->second == mtime)
        continue;
      if (!source_due(ctx, state_key, t)) continue;
      // A fault ends only this file, which is then not tried again until it changes.
      try {
        levelling_file(ctx, settings, batch, addon, path, state_key, mtime, t, queued);
      } catch (...) {
        report_caught(*ctx.app, "{} data: {}", kSpeedAddon, path_to_string_lossy(path));
        try {
          store_time(ctx, state_key, mtime);
        } catch (...) {
          // Memory still short: the file is tried again on the next pass.
        }
      }
    }
  }
  forget_waiting(ctx.waiting, SourceKind::LevellingFile, [&](const std::string& key) { return walked.contains(key); });
  if (queued > 0) log_line(kInfo, fmt::format("queued {} levelling upload(s) from {} data", queued, kSpeedAddon));
}

}  // namespace kv
