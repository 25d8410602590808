#include "engine/context.hpp"

#include <fmt/core.h>

#include "core/constants.hpp"
#include "core/time.hpp"
#include "outbox/outbox.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

int64_t now_unix_secs() { return now_unix(); }

EngineContext::EngineContext(std::shared_ptr<AppState> app_state, CommandChannel::Receiver receiver,
                             std::function<int64_t()> clock_fn)
    : commands(std::move(receiver)),
      api(app_state->settings_snapshot().api_base),
      app(std::move(app_state)),
      clock(clock_fn ? std::move(clock_fn) : std::function<int64_t()>(now_unix_secs)) {
  state = load_state();
  state.installed_version = std::string(kAppVersion);
  app->guild_banks_denied_until.store(state.guildbank_denied_until);
  outbox = outbox_dir(app_home_dir());
  parser_data = load_parser_data();
  upload_key = read_upload_key();
  next_update_check_at = now() + kFirstUpdateCheckAfterSecs;
}

void EngineContext::save_state(bool force) {
  // The uninstall removes the home folder; a save would bring state.json back.
  if (app->uninstalling.load()) return;
  const int64_t t = now();
  if (!force && !(state_dirty && t - last_save_at >= kStateSaveEverySecs)) return;
  if (auto written = write_state_json_atomic(state_path(), state); !written)
    log_line(kWarn, fmt::format("cannot save state: {}", written.error()));
  last_save_at = t;
  state_dirty = false;
}

}  // namespace kv
