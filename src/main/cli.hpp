#pragma once
// The one-shot commands of the command line.
#include <string>

namespace kv {

std::string version_text();
std::string help_text();
int cli_parse_saved_variables(const std::string& file);
int cli_parse_combat_log(const std::string& file);
// Checks a release-manifest file; 0 when accepted, 1 when refused.
int cli_verify_manifest(const std::string& file);

}  // namespace kv
