#include "main/cli.hpp"

#include <fmt/core.h>

#include "core/constants.hpp"

namespace kv {

std::string version_text() { return fmt::format("Korvane {}\n", kAppVersion); }

std::string help_text() {
  return fmt::format(
      "Korvane {}\n"
      "  --background  --uninstall [--quiet]  --self-test  --version\n"
      "  --parse-log <file>  --parse-sv <file>\n",
      kAppVersion);
}

int cli_parse_saved_variables(const std::string&) {
  fmt::print(stderr, "--parse-sv is not available yet\n");
  return 2;
}

int cli_parse_combat_log(const std::string&) {
  fmt::print(stderr, "--parse-log is not available yet\n");
  return 2;
}

int cli_verify_manifest(const std::string&) {
  fmt::print("manifest REFUSED: manifest checks are not available yet\n");
  return 1;
}

}  // namespace kv
