#include "app/app_state.hpp"

#include <fmt/core.h>

#include <thread>
#include <utility>

#include "app/control_file.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "desktop/desktop.hpp"
#include "platform/platform.hpp"
#include "settings/log.hpp"

namespace kv {

std::string links_not_passed_on_text(std::size_t count) {
  return fmt::format("Korvane could not pass on {} link(s) it was given before it stopped. Open them again once "
                     "Korvane runs.",
                     count);
}

AppState::~AppState() {
  if (current_home_gate() == &gate_) set_home_gate(nullptr);
}

void AppState::set_home(std::unique_ptr<HomeInstance> instance) {
  home = std::move(instance);
  set_home_gate(home ? &gate_ : nullptr);
}

void AppState::send_command(EngineCommand command) {
  std::lock_guard l(commands_mutex_);
  if (command.kind == EngineCommand::Kind::OpenLink) {
    command.link_id = next_link_id_++;
    links_taken_.push_back(TakenLink{command.link_id, command.link});
  }
  // A copy that has begun to end hands on the links it takes; its engine gets nothing more.
  if (ending_.load()) return;
  (void)commands_.send(std::move(command));
}

bool AppState::take_forwarded_links(const std::vector<std::string>& links) {
  std::lock_guard l(commands_mutex_);
  if (quit.load() || ending_.load()) return false;
  for (const std::string& link : links) {
    EngineCommand command = EngineCommand::open_link(link);
    command.link_id = next_link_id_++;
    links_taken_.push_back(TakenLink{command.link_id, link});
    (void)commands_.send(std::move(command));
  }
  return true;
}

void AppState::link_handled(std::uint64_t link_id) {
  std::lock_guard l(commands_mutex_);
  // Once the end has begun, whatever the flow did after it did not count: the link is passed on.
  if (ending_.load()) return;
  std::erase_if(links_taken_, [&](const TakenLink& t) { return t.id == link_id; });
}

std::size_t AppState::links_not_handled() {
  std::lock_guard l(commands_mutex_);
  return links_taken_.size();
}

void AppState::ask_to_quit() {
  std::lock_guard l(commands_mutex_);
  // The flag first: the tray ends the process on it even when the engine has already stopped.
  quit.store(true);
  if (!ending_.load()) (void)commands_.send(EngineCommand::of(EngineCommand::Kind::Quit));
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
  switch (home->look()) {
    case HomeInstance::Look::Ours: return true;
    case HomeInstance::Look::Lost: return false;
    case HomeInstance::Look::Retaken:
      log_line(kInfo, fmt::format("the home folder {} or its instance.lock was replaced; this copy holds the new lock",
                                  utf8_lossy(home->home().native())));
      // A home folder made anew has no control.json, and other starts find this copy through it;
      // written outside the look, which may come from inside another write.
      control_file_due_.store(true);
      return true;
    case HomeInstance::Look::LostNow: break;
  }
  lose_home();
  return false;
}

void AppState::lose_home() {
  // From now on app.log gets only the end's own lines: the file is the other copy's.
  set_log_file_writes(LogFileWrites::EndLinesOnly);
  log_end_line(kWarn, fmt::format("another Korvane holds the lock of the home folder {} now; this copy stops its engine",
                                  utf8_lossy(home->home().native())));
  {
    std::lock_guard l(status_mutex_);
    status_.busy = std::string(kAnotherCopyRunsLine);
    status_.last_error = std::string(kAnotherCopyRunsText);
    status_kept_ = true;
  }
  end(EndCause::HomeLost, 0);
}

void AppState::keep_the_home() {
  (void)still_ours();
  if (control_file_due_.load()) write_control_file_again();
}

Outcome AppState::watch_the_home() {
  return spawn_named_thread("home-watch", 0, [weak = weak_from_this()] {
    for (;;) {
      std::this_thread::sleep_for(kHomeWatchEvery);
      const auto app = weak.lock();
      if (!app || app->ending()) return;
      app->keep_the_home();
    }
  });
}

std::string AppState::Gate::closed_text() {
  return std::string(app_.home_lost() ? kHomeLostText : kQuittingCopyText);
}

bool AppState::begin_end(EndCause cause) {
  std::lock_guard l(commands_mutex_);
  if (ending_.load()) return false;
  ending_.store(true);
  end_cause_ = cause;
  return true;
}

void AppState::end(EndCause cause, int status) {
  if (!begin_end(cause)) return;
  if (auto self = weak_from_this().lock()) {
    // The way out ends the process; where a test's platform only records that, the thread ends.
    auto started = spawn_named_thread("ending", 0, [self, cause, status] {
      try {
        self->way_out(cause, status);
      } catch (...) {
      }
    });
    if (started) return;
  }
  way_out(cause, status);
}

void AppState::end_here(EndCause cause, int status, std::string notice) {
  if (!begin_end(cause)) return wait_for_the_end();
  way_out(cause, status, std::move(notice));
}

void AppState::wait_for_the_end() {
  std::unique_lock l(commands_mutex_);
  ended_cv_.wait(l, [&] { return way_out_done_; });
}

void AppState::way_out(EndCause cause, int status, std::string notice) {
  // A lost home was shut to this copy's writes by the look that found it lost: nothing there is
  // waited for. A copy that quits shuts them now and waits a moment for those under way: the
  // next copy may take the home at once.
  (void)gate_.close(cause == EndCause::HomeLost ? std::chrono::milliseconds(0) : end_limits.writes_finish);
  // A start that waits for the home's lock runs now, and takes the links.
  if (home) home->release();
  const auto until = std::chrono::steady_clock::now() + end_limits.hand_over;
  std::size_t passed = 0, not_passed = 0, offered = 0;
  bool earlier_holds = false;
  for (;;) {
    std::vector<std::string> links;
    {
      std::unique_lock l(commands_mutex_);
      // Taken meanwhile (the menu hands on what the system opens with the app): offered too.
      for (std::size_t i = offered; i < links_taken_.size(); ++i) links.push_back(links_taken_[i].link);
      offered = links_taken_.size();
      if (links.empty()) {
        // Said and ended under the lock: no link comes in between that goes unsaid.
        if (passed > 0)
          log_end_line(kInfo, fmt::format("{} link(s) this copy took were handed to the Korvane that runs now", passed));
        if (not_passed > 0)
          log_end_line(kWarn, fmt::format("{} link(s) this copy took could not be handed to the Korvane that runs "
                                          "now: open them again",
                                          not_passed));
        if (cause == EndCause::HomeLost) notice = std::string(kAnotherCopyRunsText);
        if (not_passed > 0) notice += (notice.empty() ? "" : "\n\n") + links_not_passed_on_text(not_passed);
        // Shown without waiting for its answer: the process ends now, whatever the user does.
        if (!notice.empty()) show_notice(notice);
        try {
          platform::current().end_process(status);
        } catch (...) {
          way_out_done_ = true;
          ended_cv_.notify_all();
          throw;
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const LinksHanded handed = earlier_holds || left.count() <= 0
                                   ? LinksHanded::NoCopy
                                   : hand_links_to_holder(links, left, end_limits.hand_over_pause);
    earlier_holds = earlier_holds || handed == LinksHanded::Earlier;
    (handed == LinksHanded::Taken ? passed : not_passed) += links.size();
  }
}

Outcome AppState::save_settings_locked(Settings settings) {
  // A save now would put settings.json back into the home folder the uninstall removes. (Into
  // the home of a copy that runs there now, the home's gate lets no write through.)
  if (uninstalling.load()) return fail(std::string(kUninstallingText));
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
  if (status_kept_) return;
  status_ = std::move(status);
}

void AppState::update_status(const std::function<void(Status&)>& change) {
  std::lock_guard l(status_mutex_);
  if (status_kept_) return;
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

void AppState::write_control_file_again() {
  // The copy that holds the home now has a control.json of its own.
  if (home_lost() || ending()) return;
  // What the status shows is changed once the file's lock is let go: no two locks at once.
  std::optional<std::string> failed, written_after;
  {
    std::lock_guard l(control_file_mutex_);
    // A home folder made anew: the file once more.
    if (control_file_due_.exchange(false) && !control_file_published_.empty())
      control_file_unwritten_ = control_file_published_;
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
