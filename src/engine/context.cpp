#include "engine/context.hpp"

#include <fmt/core.h>

#include <chrono>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/saturating.hpp"
#include "core/time.hpp"
#include "outbox/outbox.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "engine/engine.hpp"

namespace kv {

int64_t now_unix_secs() { return now_unix(); }

EngineContext::EngineContext(std::shared_ptr<AppState> app_state, CommandChannel::Receiver receiver,
                             std::function<int64_t()> clock_fn)
    : commands(std::move(receiver)),
      api(app_state->settings_snapshot().api_base),
      app(std::move(app_state)),
      clock(clock_fn ? clock_fn : std::function<int64_t()>(now_unix_secs)),
      monotonic(clock_fn ? std::move(clock_fn) : std::function<int64_t()>([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      })) {
  state = load_state();
  state.installed_version = std::string(kAppVersion);
  app->guild_banks_denied_until.store(state.guildbank_denied_until);
  outbox = outbox_dir(app_home_dir());
  parser_data = load_parser_data();
  upload_key = read_upload_key();
  next_update_check_at = now() + kFirstUpdateCheckAfterSecs;
}

namespace {

// The phase follows a save that fails, or works again, at once rather than at the next pass.
void show_phase_after_save(EngineContext& ctx) noexcept {
  try {
    show_phase_now(ctx);
  } catch (...) {
    // Memory short: the next status step shows it.
  }
}

}  // namespace

std::string state_save_error_text(std::string_view cause) { return fmt::format("cannot save state: {}", cause); }

void EngineContext::save_state(bool force) {
  // The uninstall removes the home folder; a save would bring state.json back.
  if (app->uninstalling.load()) return;
  if (!force && !(state_dirty && (state_save_error || secs_since_at_least(now(), last_save_at, kStateSaveEverySecs))))
    return;
  (void)write_state();
}

Outcome EngineContext::write_state() {
  if (app->uninstalling.load()) return fail("the app is being uninstalled");
  // Only order is needed here: the full flush of state.tmp below makes these entries durable too.
  for (const std::filesystem::path& folder : folders_to_flush) flush_folder(folder, true);
  folders_to_flush.clear();
  Outcome written = write_state_json_atomic(state_path(), state);
  last_save_at = now();
  if (written) {
    state_dirty = false;
    if (state_save_error) {
      const std::string shown = state_save_error_text(*state_save_error);
      log_line(kInfo, "state saved again");
      app->update_status([&](Status& s) {
        if (s.last_error == shown) s.last_error.reset();
      });
      state_save_error.reset();
      show_phase_after_save(*this);
    }
    return written;
  }
  // Still changed, so the next pass saves it again; shown until then, logged once a cause.
  const std::string text = state_save_error_text(written.error());
  if (state_save_error != written.error()) {
    warn_and_show_error(*app, text);
  } else {
    app->update_status([&](Status& s) { s.last_error = text; });
  }
  state_save_error = written.error();
  show_phase_after_save(*this);
  return written;
}

void EngineContext::follow_clock_steps() {
  const std::pair<int64_t, int64_t> seen{now(), monotonic()};
  if (clock_seen) {
    // Both clocks in whole seconds: a second either way is their rounding, not a step.
    const int64_t step = sat_sub(sat_sub(seen.first, clock_seen->first), sat_sub(seen.second, clock_seen->second));
    if (step > 1 || step < -1) {
      log_line(kInfo, fmt::format("the clock moved {} s; the timers move with it", step));
      for (int64_t* at : {&next_upload_at, &next_update_check_at, &installs_scanned_at, &last_archive_at, &last_save_at})
        *at = sat_add(*at, step);
      for (auto& [key, source] : waiting) source.retry_at = sat_add(source.retry_at, step);
    }
  }
  clock_seen = seen;
}

}  // namespace kv
