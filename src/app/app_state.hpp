#pragma once
// The one record shared by the main thread, the engine, the control server and the tray.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "app/command.hpp"
#include "app/home_instance.hpp"
#include "app/status.hpp"
#include "core/channel.hpp"
#include "settings/settings.hpp"

namespace kv {

using CommandChannel = Channel<EngineCommand>;

// Why settings cannot be saved while the app uninstalls itself.
inline constexpr std::string_view kUninstallingText = "Korvane is being uninstalled";
// What a copy that lost its home to another says: its notice, the error of every command it
// refuses, and the status line the tray and the page show in place of phase and detail.
inline constexpr std::string_view kAnotherCopyRunsText =
    "Another Korvane now works with the same files, so this one has stopped.";
inline constexpr std::string_view kAnotherCopyRunsLine = "Another Korvane now runs this home";
// The error of a write such a copy does not make.
inline constexpr std::string_view kHomeLostText = "another Korvane now runs this home";

// Shared through std::shared_ptr; a route that starts a thread of its own takes a counted
// reference from it.
class AppState : public std::enable_shared_from_this<AppState> {
 public:
  AppState(Settings settings, CommandChannel::Sender commands)
      : settings_(std::move(settings)), commands_(std::move(commands)) {}

  // Sends a command to the engine; a command for an engine that has ended is dropped.
  void send_command(EngineCommand command);
  // Opens the control page at a page name ("" for home); nothing before the control server set
  // its address.
  void open_control_page(std::string_view page);
  // A deep copy of the shared settings.
  Settings settings_snapshot();
  // Writes settings.json, then replaces the shared copy and tells the engine.
  Outcome save_settings(Settings settings);
  // Read, change and save under the one settings-change lock, so changes from different threads
  // never undo each other. Network calls belong outside `change`.
  Outcome update_settings(const std::function<void(Settings&)>& change);
  // The same for a change that may refuse: when `change` fails, nothing is saved, the engine is
  // not told, and its error is the result.
  Outcome try_update_settings(const std::function<Outcome(Settings&)>& change);
  // The same for a change that may find nothing to do: only when `change` returns true are the
  // settings saved and the engine told.
  Outcome update_settings_if(const std::function<bool(Settings&)>& change);

  Status status_snapshot();
  void set_status(Status status);
  // Changes the status in place under its lock; keep file and network work out of `change`.
  void update_status(const std::function<void(Status&)>& change);
  void set_control_url(std::string prefix);
  std::optional<std::string> control_url();

  // Writes this run's control.json. One that cannot be written now (a full disk, a home folder
  // that cannot be made) is kept, and write_control_file_again, called at each of the engine's
  // passes, writes it until it is written: other processes find the running app once there is
  // room, and never a second start that takes it for gone. The first failure is logged; the
  // status shows the failure until the file is written.
  void publish_control_file(std::string text);
  void write_control_file_again();
  // Writes the published control.json once more, as into a home folder made anew.
  void write_control_file_anew();

  std::atomic<bool> quit{false};
  // The home's instance, its lock taken at start-up before any other thread runs. None in a test
  // that runs no start-up: then the home always counts as this copy's.
  std::unique_ptr<HomeInstance> home;
  // Whether the home is still this copy's, after a look at its lock (HomeInstance::look, a few
  // microseconds): every step of the engine that writes into the home asks it first, and so do
  // the page's routes and the tray's items. The first look that finds another copy holding it
  // makes this copy stop: the log, the status and a notice that waits for nobody say so, and
  // from then on it refuses every command. While the app uninstalls itself nothing is looked at
  // (the lock file goes with the rest and is not made again).
  bool still_ours();
  // Whether a look has found it lost, without looking again.
  bool home_lost() const { return home && home->lost(); }
  // A quitting app, or one that lost its home, refuses forwards: what it would be handed would
  // end with it.
  bool refuses_forwards() const { return quit.load() || home_lost(); }
  // Set by an uninstall inside the running app once the user said Yes, before anything is
  // removed: from then on the engine does no work and nothing saves settings or state, so nothing
  // puts back what the uninstall removes.
  std::atomic<bool> uninstalling{false};
  // Until when the service refuses guild-bank documents (the user is no officer), as the engine
  // holds it: the data preview holds them back as the engine does.
  std::atomic<std::int64_t> guild_banks_denied_until{0};

 private:
  Outcome save_settings_locked(Settings settings);

  std::mutex settings_mutex_;
  Settings settings_;
  std::mutex commands_mutex_;
  CommandChannel::Sender commands_;
  std::mutex status_mutex_;
  Status status_;
  std::mutex control_url_mutex_;
  std::optional<std::string> control_url_;
  // Held while control.json is written; the text until it has been.
  std::mutex control_file_mutex_;
  std::optional<std::string> control_file_unwritten_;
  std::string control_file_published_;
  std::optional<std::string> control_file_failure_;  // the failure last shown
  bool control_file_failure_logged_ = false;
  // Held from reading the settings to replacing the shared copy; also keeps two saves from
  // writing settings.tmp at once.
  std::mutex change_mutex_;
};

}  // namespace kv
