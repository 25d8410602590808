#include "app/app_state.hpp"

#include <fmt/core.h>

#include <utility>

#include "app/control_file.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "settings/log.hpp"

namespace kv {

void AppState::send_command(EngineCommand command) {
  std::lock_guard l(commands_mutex_);
  (void)commands_.send(std::move(command));
}

void AppState::open_control_page(std::string_view page) {
  std::string url;
  {
    std::lock_guard l(control_url_mutex_);
    if (!control_url_) return;
    url = *control_url_;
  }
  url.append(page);
  // Where it cannot be opened its address is printed for a person to open, and no one else asks.
  (void)open_with_system(url);
}

Settings AppState::settings_snapshot() {
  std::lock_guard l(settings_mutex_);
  return settings_.clone();
}

bool AppState::still_ours() {
  if (!home) return true;
  if (uninstalling.load()) return !home->lost();
  const std::string folder = utf8_lossy(home->home().native());
  switch (home->look()) {
    case HomeInstance::Look::Ours: return true;
    case HomeInstance::Look::Lost: return false;
    case HomeInstance::Look::Retaken:
      log_line(kInfo, fmt::format("the home folder {} or its instance.lock was replaced; this copy holds the new lock", folder));
      // A home folder made anew has no control.json, and other starts find this copy through it.
      write_control_file_anew();
      return true;
    case HomeInstance::Look::LostNow: break;
  }
  log_line(kWarn, fmt::format("another Korvane holds the lock of the home folder {} now; this copy stops its engine", folder));
  update_status([](Status& s) {
    s.busy = std::string(kAnotherCopyRunsLine);
    s.last_error = std::string(kAnotherCopyRunsText);
  });
  // Shown without waiting for its answer: the process ends in a moment, whatever the user does.
  show_notice(kAnotherCopyRunsText);
  return false;
}

Outcome AppState::save_settings_locked(Settings settings) {
  // A save now would put settings.json back into the home folder the uninstall removes.
  if (uninstalling.load()) return fail(std::string(kUninstallingText));
  // Or write it into the home of the copy that runs there now.
  if (!still_ours()) return fail(std::string(kHomeLostText));
  if (auto w = write_settings_file(settings); !w) return w;
  {
    std::lock_guard l(settings_mutex_);
    settings_ = std::move(settings);
  }
  send_command(EngineCommand::of(EngineCommand::Kind::SettingsChanged));
  return {};
}

Outcome AppState::save_settings(Settings settings) {
  std::lock_guard change(change_mutex_);
  return save_settings_locked(std::move(settings));
}

Outcome AppState::update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(change_mutex_);
  Settings s = settings_snapshot();
  change(s);
  return save_settings_locked(std::move(s));
}

Outcome AppState::try_update_settings(const std::function<Outcome(Settings&)>& change) {
  std::lock_guard lock(change_mutex_);
  Settings s = settings_snapshot();
  if (auto changed = change(s); !changed) return changed;
  return save_settings_locked(std::move(s));
}

Outcome AppState::update_settings_if(const std::function<bool(Settings&)>& change) {
  std::lock_guard lock(change_mutex_);
  Settings s = settings_snapshot();
  if (!change(s)) return {};
  return save_settings_locked(std::move(s));
}

Status AppState::status_snapshot() {
  std::lock_guard l(status_mutex_);
  return status_;
}

void AppState::set_status(Status status) {
  std::lock_guard l(status_mutex_);
  status_ = std::move(status);
}

void AppState::update_status(const std::function<void(Status&)>& change) {
  std::lock_guard l(status_mutex_);
  change(status_);
}

void AppState::set_control_url(std::string prefix) {
  std::lock_guard l(control_url_mutex_);
  control_url_ = std::move(prefix);
}

std::optional<std::string> AppState::control_url() {
  std::lock_guard l(control_url_mutex_);
  return control_url_;
}

void AppState::publish_control_file(std::string text) {
  {
    std::lock_guard l(control_file_mutex_);
    control_file_published_ = text;
    control_file_unwritten_ = std::move(text);
  }
  write_control_file_again();
}

void AppState::write_control_file_anew() {
  {
    std::lock_guard l(control_file_mutex_);
    if (control_file_published_.empty()) return;
    control_file_unwritten_ = control_file_published_;
  }
  write_control_file_again();
}

void AppState::write_control_file_again() {
  // The copy that holds the home now has a control.json of its own.
  if (home_lost()) return;
  // What the status shows is changed once the file's lock is let go: no two locks at once.
  std::optional<std::string> failed, written_after;
  {
    std::lock_guard l(control_file_mutex_);
    if (!control_file_unwritten_) return;
    if (auto written = write_control_file(*control_file_unwritten_); !written) {
      failed = control_file_failure_text(written.error());
      if (!control_file_failure_logged_) log_line(kWarn, *failed);
      control_file_failure_logged_ = true;
      control_file_failure_ = failed;
    } else {
      control_file_unwritten_.reset();
      written_after = std::exchange(control_file_failure_, std::nullopt);
    }
  }
  if (failed) {
    update_status([&](Status& s) { s.last_error = std::move(failed); });
  } else if (written_after) {
    log_line(kInfo, "control.json written");
    update_status([&](Status& s) {
      if (s.last_error == written_after) s.last_error.reset();
    });
  }
}

}  // namespace kv
