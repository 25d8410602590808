#pragma once
// Installation and removal services that start-up calls.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kv {

struct InstallReport {
  std::vector<std::string> installed, removed, migrated, queued, errors;
};

// Runs before the engine starts after --setup (first true), --installed or --updated-from.
InstallReport after_install_or_update(bool first);
// Asks its questions unless quiet, removes the app's traces and ends the process when done;
// returns when the user declines.
void uninstall(bool quiet, bool from_running_app);
// Asks a running instance to quit and waits until it has gone.
void stop_running_instance();

// The nearest folder with the extension "app" that contains the running executable.
std::optional<std::filesystem::path> enclosing_app_bundle();
// Starts the bundle around the executable (or the executable itself) with the arguments.
Outcome relaunch_app(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace kv
