#include "main/program.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include <cstdio>

#include "app/control_client.hpp"
#include "app/control_file.hpp"
#include "app/home_instance.hpp"
#include "core/thread.hpp"
#include "desktop/desktop.hpp"
#include "engine/engine.hpp"
#include "install/install.hpp"
#include "main/cli.hpp"
#include "main/instance.hpp"
#include "main/startup.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "tray/tray.hpp"
#include "ui/control_server.hpp"
#include "updater/self_test.hpp"

namespace kv {

namespace fs = std::filesystem;

int program_main(int argc, char** argv) {
  auto& plat = platform::current();
  plat.ignore_sigpipe();
  // The control server's connections and the engine's files share one limit: all of it is taken.
  const std::size_t file_limit = platform::raise_file_limit();

  // 1. Arguments, without the program path; a link replaces them all.
  std::vector<std::string> raw;
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);
  const StartArgs start = start_args(std::move(raw));
  const auto& args = start.args;

  // 2. One-shot commands.
  const OneShotChoice one_shot = one_shot_command(args);
  switch (one_shot.command) {
    case OneShot::Version: std::fputs(version_text().c_str(), stdout); return 0;
    case OneShot::Help: std::fputs(help_text().c_str(), stdout); return 0;
    case OneShot::SelfTest: return run_self_test();
    case OneShot::ParseLog: return cli_parse_combat_log(one_shot.file);
    case OneShot::VerifyManifest: return cli_verify_manifest(one_shot.file);
    case OneShot::ParseSv: return cli_parse_saved_variables(one_shot.file);
    case OneShot::Uninstall: return uninstall(one_shot.quiet, nullptr);
    case OneShot::None: break;
  }

  // 4. App home folder, private to the user.
  const fs::path home = app_home_dir();
  (void)ensure_dir(home);
  (void)::chmod(home.c_str(), 0700);

  // 5. The home's lock: taken, held by another copy, or not to be had at all.
  auto instance = std::make_unique<HomeInstance>(home);
  const HomeLock::Attempt attempt = instance->take();

  // 6. Self-install: a copy started from anywhere else installs itself and hands over.
  if (self_install_wanted(args)) return self_install(start, *instance);

  // Without a lock nothing would keep a second engine off the same files.
  if (attempt.taken == HomeLock::Taken::Unusable) return report_no_lock(attempt);

  // 7. Forward to the running instance. One that does not answer still holds the lock: a second
  // engine beside it would send what it sends and write the files it writes.
  if (attempt.taken == HomeLock::Taken::HeldElsewhere) {
    const Json forward = forward_request(start.link, start.background);
    // A start made by an update or a self-install replaces the copy that started it, which is
    // going: the lock is waited for before anything is handed to that copy.
    const bool hand_over = after_install_step(args).has_value();
    switch (instance->forward_or_take_over(forward, hand_over)) {
      case SecondStart::NoAnswer: return report_already_running();
      case SecondStart::RunsAsTheApp: break;
      case SecondStart::Forwarded:
        // The running copy opens its page, but its standard error may reach nobody: a person at
        // this terminal gets the address here as well.
        if (forward.value("show", false) && plat.stderr_is_terminal()) {
          const auto running = read_control_address();
          if (running && running->port <= 65535)
            platform::print_address(control_url_prefix(static_cast<std::uint16_t>(running->port), running->token));
        }
        return 0;
    }
  }
  // A Korvane may still run on the home without its lock (an earlier build whose instance.lock
  // was deleted or replaced under it, a copy that lost the home and is still ending, one that
  // stalls): the one control.json names, read before this copy writes its own.
  const std::optional<NamedCopy> named = named_copy();

  // 8. Settings.
  Settings settings = load_settings();
  if (settings.low_priority) lower_process_priority();

  // 9. Shared state.
  auto [sender, receiver] = CommandChannel::make();
  auto state = std::make_shared<AppState>(std::move(settings), std::move(sender));
  state->set_home(std::move(instance));

  // 10. Control server: from here on this copy takes forwards, the links of the copy asked to
  // quit below among them, and control.json names it.
  if (auto server = start_control_server(state, route_api_request, control_limits_for(file_limit)); !server)
    log_line(kError, fmt::format("app window server failed: {}", server.error()));
  if (auto watching = state->watch_the_home(); !watching)
    log_line(kError, fmt::format("the watch on the home folder did not start: {}", watching.error()));

  // That copy is asked to quit, and this start runs only once it has gone. One that never goes
  // keeps its home: it is named again, and this start ends, handing on what it took.
  if (state->home->stop_copy(named, kNamedCopyWait) == CopyStopped::StillRuns) {
    (void)write_control_file(named->file_text);
    fmt::print(stderr, "{}\n", kAlreadyRunningText);
    log_line(kWarn, "the Korvane that control.json names did not quit; this start does not run beside it");
    state->end_here(EndCause::NotRun, kAlreadyRunningExitStatus, std::string(kAlreadyRunningText));
    return kAlreadyRunningExitStatus;
  }

  // 11. After-install step.
  if (auto first = after_install_step(args)) (void)after_install_or_update(*first);
  // A person at a terminal gets the address at once, whether or not a browser opens it.
  const FirstAction first = first_action(start);
  if (plat.stderr_is_terminal()) {
    if (auto url = state->control_url()) {
      if (first == FirstAction::OpenHome)
        platform::print_address_before_opening(*url);
      else
        platform::print_address(*url);
    }
  }

  // 12. Engine thread.
  auto engine_receiver = std::make_shared<CommandChannel::Receiver>(std::move(receiver));
  auto started = spawn_named_thread("engine", kEngineStackBytes, [state, engine_receiver] {
    engine_thread_body(state, std::move(*engine_receiver));
  });
  if (!started) {
    show_ok_dialog("Korvane could not start its worker.");
    plat.end_process(1);
  }

  // 13. First action.
  switch (first) {
    case FirstAction::SendLink: state->send_command(EngineCommand::open_link(*start.link)); break;
    case FirstAction::OpenHome: state->open_control_page(""); break;
    case FirstAction::Nothing: break;
  }

  // 14. The tray owns the main thread from here on.
  run_tray(std::move(state));
}

}  // namespace kv
