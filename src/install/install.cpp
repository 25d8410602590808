#include "install/install.hpp"

#include "platform/platform.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

InstallReport after_install_or_update(bool) {
  log_line(kInfo, "after-install step: addon installation is not available yet");
  return {};
}

void uninstall(bool, bool) {
  std::fputs("uninstall is not available yet\n", stderr);
}

void stop_running_instance() {}

std::optional<fs::path> enclosing_app_bundle() {
  auto exe = platform::current().own_executable();
  if (!exe) return std::nullopt;
  for (fs::path p = exe->parent_path(); !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

Outcome relaunch_app(const fs::path&, const std::vector<std::string>&) { return fail("not available yet"); }

}  // namespace kv
