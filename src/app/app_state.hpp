#pragma once
// The one record shared by the main thread, the engine, the control server and the tray.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_gate.hpp"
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
// The error of a write a quitting copy no longer makes.
inline constexpr std::string_view kQuittingCopyText = "Korvane is quitting";

// How a copy ends, when it ends by the way out that passes on what it took.
enum class EndCause {
  Quit,      // asked to quit (the menu, the page, another start, an update handing over)
  HomeLost,  // another copy holds its home now
  NotRun,    // a start that did not come to run: the copy it met did not go
};

// The limits of the way out; tests shorten them.
struct EndLimits {
  // How long the links this copy did not handle are offered to the copy that runs next.
  std::chrono::milliseconds hand_over = kLinkHandOverLimit;
  std::chrono::milliseconds hand_over_pause = kLinkHandOverPause;
  // How long a quitting copy waits for its writes under way before it lets its home go.
  std::chrono::milliseconds writes_finish = std::chrono::seconds(1);
};

// How often a running copy looks whether its home is still its own, whatever its engine does.
inline constexpr std::chrono::milliseconds kHomeWatchEvery{500};

// What a copy says, in its log and its notice, of links it took and could not pass on.
std::string links_not_passed_on_text(std::size_t count);

// Shared through std::shared_ptr; a route that starts a thread of its own takes a counted
// reference from it.
class AppState : public std::enable_shared_from_this<AppState> {
 public:
  AppState(Settings settings, CommandChannel::Sender commands)
      : settings_(std::move(settings)), commands_(std::move(commands)), gate_(*this) {}
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Sends a command to the engine; a command for an engine that has ended is dropped. A link
  // (OpenLink) is this copy's from here until the engine has handled it: should the copy end
  // first, it goes to the copy that runs next (the way out below).
  void send_command(EngineCommand command);
  // The links a second start forwards, taken as one: false, and none taken, once this copy
  // quits or has begun to end (the start then waits for the copy that runs next).
  bool take_forwarded_links(const std::vector<std::string>& links);
  // The engine has handled the link; once the copy has begun to end, a link not yet handled
  // counts as not handled, whatever became of its flow.
  void link_handled(std::uint64_t link_id);
  // How many links this copy took and has not handled.
  std::size_t links_not_handled();
  // Sets the quit flag and sends Quit, as one step with taking forwarded links: once it is set,
  // no forward is taken.
  void ask_to_quit();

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

  // Once the home is lost the status says so until the end: later changes are dropped.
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
  // status shows the failure until the file is written. A home folder made anew gets it again.
  void publish_control_file(std::string text);
  void write_control_file_again();

  std::atomic<bool> quit{false};
  // The home's instance, its lock taken at start-up before any other thread runs. None in a test
  // that runs no start-up: then the home always counts as this copy's.
  std::unique_ptr<HomeInstance> home;
  // This copy runs on the home from now on: its gate becomes the process's.
  void set_home(std::unique_ptr<HomeInstance> instance);
  // Whether the home is still this copy's, after a look at its lock (HomeInstance::look, a few
  // microseconds); the page's routes and the tray's items ask it. A home made anew is locked
  // again (its control.json is written by the next keep_the_home or pass). The first look that
  // finds another copy holding it is the loss, and this copy's end: from then on it refuses
  // every command, changes nothing and ends by the way out. While the app uninstalls itself
  // nothing is looked at (the lock file goes with the rest and is not made again).
  bool still_ours();
  // Whether a look has found it lost, without looking again.
  bool home_lost() const { return home && home->lost(); }
  // Whether this copy goes on with its work: the home is still its own and it has not begun to
  // end. The engine asks it before each step, each file it sends and each command.
  bool at_work() { return still_ours() && !ending(); }
  // Whether this copy has begun to end by the way out.
  bool ending() const { return ending_.load(); }
  // A quitting app, or one that is ending, refuses forwards: what it would be handed would end
  // with it.
  bool refuses_forwards() const { return quit.load() || ending(); }

  // Every change this copy makes to what it keeps goes through its gate (core/home_gate.hpp):
  // open while the home is its own and it is not ending; the process's gate from set_home on.
  HomeGate& gate() { return gate_; }
  // What the watch thread does every kHomeWatchEvery: a look, and control.json into a home made
  // anew. Starts the thread ("home-watch"), which ends with the copy.
  void keep_the_home();
  Outcome watch_the_home();

  // The one way out of a copy: its writes end (a quitting copy waits a moment for those under
  // way), its home's lock is let go (a start that waits for it then runs), the links it took and
  // did not handle go to the copy that runs next (LinksHanded), its log and, where something
  // went amiss, its notice say how it ended, and the process ends with the status. `end` runs
  // it on a thread of its own and returns at once; `end_here` on this thread, and returns only
  // when the process did not end (a test's platform). Either does nothing but wait once a way
  // out has begun. `notice` is shown as the copy ends (a start that did not run says why).
  void end(EndCause cause, int status = 0);
  void end_here(EndCause cause, int status = 0, std::string notice = {});
  EndLimits end_limits;

  // Set by an uninstall inside the running app once the user said Yes, before anything is
  // removed: from then on the engine does no work and nothing saves settings or state, so nothing
  // puts back what the uninstall removes.
  std::atomic<bool> uninstalling{false};
  // Until when the service refuses guild-bank documents (the user is no officer), as the engine
  // holds it: the data preview holds them back as the engine does.
  std::atomic<std::int64_t> guild_banks_denied_until{0};

 private:
  class Gate final : public HomeGate {
   public:
    explicit Gate(AppState& app) : app_(app) {}
    bool looks_open() override { return app_.still_ours(); }
    std::string closed_text() override;

   private:
    AppState& app_;
  };

  Outcome save_settings_locked(Settings settings);
  // The loss: the status, the log and the way out, once.
  void lose_home();
  // Marks the copy as ending; false when another way out has begun already.
  bool begin_end(EndCause cause);
  void way_out(EndCause cause, int status, std::string notice = {});
  void wait_for_the_end();

  std::mutex settings_mutex_;
  Settings settings_;
  // Held for every command sent and every link taken or handed on, and for the beginning of the
  // end, so that no link slips past the way out.
  std::mutex commands_mutex_;
  CommandChannel::Sender commands_;
  struct TakenLink {
    std::uint64_t id = 0;
    std::string link;
  };
  std::vector<TakenLink> links_taken_;  // not handled yet, oldest first
  std::uint64_t next_link_id_ = 1;
  std::atomic<bool> ending_{false};
  std::optional<EndCause> end_cause_;  // under commands_mutex_
  std::condition_variable ended_cv_;
  bool way_out_done_ = false;  // under commands_mutex_: the process did not end (tests)
  std::mutex status_mutex_;
  Status status_;
  bool status_kept_ = false;  // the loss's status, kept until the end
  std::mutex control_url_mutex_;
  std::optional<std::string> control_url_;
  // Held while control.json is written; the text until it has been.
  std::mutex control_file_mutex_;
  std::optional<std::string> control_file_unwritten_;
  std::string control_file_published_;
  std::optional<std::string> control_file_failure_;  // the failure last shown
  bool control_file_failure_logged_ = false;
  // A home folder made anew wants control.json again; set by a look, written outside it.
  std::atomic<bool> control_file_due_{false};
  // Held from reading the settings to replacing the shared copy; also keeps two saves from
  // writing settings.tmp at once.
  std::mutex change_mutex_;
  Gate gate_;
};

}  // namespace kv
