#pragma once
// The one-shot commands of the command line.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "release/manifest.hpp"
#include "release/release_key.hpp"

namespace kv {

std::string version_text();
std::string help_text();
int cli_parse_saved_variables(const std::string& file);
int cli_parse_combat_log(const std::string& file);
// Checks a release-manifest file with the built-in release key: its envelope, its signature and
// the payload's form (not its schema, sequence or entries; state.json is not read). Prints one
// line; 0 when accepted, 1 when refused.
int cli_verify_manifest(const std::string& file);

// The steps of the manifest check, each passing an earlier error through unchanged.
Result<std::string> verify_manifest_read_step(const std::string& file);
Result<SignedManifest> verify_manifest_parse_step(Result<std::string> bytes);
Result<Json> verify_manifest_signature_step(Result<SignedManifest> envelope, const std::optional<VerifyingKey>& key);
Result<Manifest> verify_manifest_payload_step(Result<Json> payload);
// "{name} {version}" for each addon, in order.
std::vector<std::string> manifest_addon_rows(const std::vector<AddonSpec>& addons);
// The exit status and the line the check prints (with its newline), for a given key.
std::pair<int, std::string> verify_manifest_report(const std::string& file, const std::optional<VerifyingKey>& key);

}  // namespace kv
