#include "main/cli.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <utility>

#include "addon_data/stats.hpp"
#include "combatlog/log_files.hpp"
#include "combatlog/parser.hpp"
#include "combatlog/parser_data.hpp"
#include "combatlog/pull_documents.hpp"
#include "combatlog/timestamp.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/private_key.hpp"
#include "main/instance.hpp"
#include "outbox/outbox.hpp"
#include "platform/platform.hpp"
#include "release/verify.hpp"
#include "settings/site_settings.hpp"
#include "state/state.hpp"

namespace kv {

namespace {

// Standard output may be a closed pipe (a pager quit early): output is then dropped, never an
// exception.
void print_out(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

std::string version_text() { return fmt::format("Korvane {}\n", kAppVersion); }

std::string help_text() {
  return fmt::format(
      "Korvane {}\n"
      "  --background  --uninstall [--quiet]  --self-test  --version\n"
      "  --parse-log <file>  --parse-sv <file>\n"
      "Exit status {}: Korvane is already running but does not answer.\n"
      "Exit status {}: Korvane cannot lock its home folder (standard error says which file and why).\n",
      kAppVersion, kAlreadyRunningExitStatus, kNoLockExitStatus);
}

int cli_parse_saved_variables(const std::string& file) {
  auto read = read_stats_saved_tree(file);
  if (!read) {
    fmt::print(stderr, "{}\n", read.error());
    return 2;
  }
  StatsUploadInputs inputs;
  inputs.policy = constant_character_policy();
  // A key for this run only, so every private section is shown encrypted and then forgotten.
  inputs.key = generate_private_key();
  const StatsUploads uploads = stats_uploads(read->root(), inputs);
  for (const DocumentItem& doc : uploads.documents) print_out(dump_pretty(uploads.envelope(doc)) + "\n");
  return 0;
}

int cli_parse_combat_log(const std::string& file) {
  // Parsing a night and writing its documents takes some tens of MB, all of it fresh memory.
  platform::current().reserve_heap(30u << 20);
  // A raid night's log runs to hundreds of MB: it is read and parsed piece by piece, which gives
  // what parsing its whole text at once gives.
  ParserData parser_data = load_parser_data();
  const std::string parser_data_version = parser_data.version;
  CombatLogParser parser(std::move(parser_data), computer_local_offset());
  auto parsed = parse_combat_log_file(parser, file);
  if (!parsed) {
    fmt::print(stderr, "{}: {}\n", file, parsed.error());
    return 2;
  }
  std::vector<PullSummary> summaries = std::move(*parsed);
  const int64_t clock_skew_s = load_state().clock_skew_s.value_or(0);
  // Each document is printed as soon as it is made, and its room is used again for the next.
  std::string text;
  make_pull_summaries(file_name_lossy(file), parser.meta, std::move(summaries), {}, clock_skew_s, parser_data_version,
                      [&text](PullSummariesItem&& item) {
                        const Json envelope = build_upload_envelope("pull-summaries", item.subject, item.digest, {},
                                                                    std::nullopt, std::move(item.payload));
                        text.clear();
                        append_pretty(text, envelope);
                        text.push_back('\n');
                        print_out(text);
                      });
  fmt::print(stderr, "lines {} (unparsed {}, unknown events {})\n", parser.lines, parser.bad_lines,
             parser.skipped_events);
  return 0;
}

Result<std::string> verify_manifest_read_step(const std::string& file) { return read_file(file); }

Result<SignedManifest> verify_manifest_parse_step(Result<std::string> bytes) {
  if (!bytes) return fail(std::move(bytes.error()));
  return parse_signed_manifest(*bytes);
}

Result<Json> verify_manifest_signature_step(Result<SignedManifest> envelope, const std::optional<VerifyingKey>& key) {
  if (!envelope) return fail(std::move(envelope.error()));
  return verify_signed_manifest(*envelope, key);
}

Result<Manifest> verify_manifest_payload_step(Result<Json> payload) {
  if (!payload) return fail(std::move(payload.error()));
  return manifest_from_value(*payload);
}

std::vector<std::string> manifest_addon_rows(const std::vector<AddonSpec>& addons) {
  std::vector<std::string> rows;
  rows.reserve(addons.size());
  for (const AddonSpec& a : addons) rows.push_back(a.name + " " + a.version);
  return rows;
}

std::pair<int, std::string> verify_manifest_report(const std::string& file, const std::optional<VerifyingKey>& key) {
  auto manifest = verify_manifest_payload_step(
      verify_manifest_signature_step(verify_manifest_parse_step(verify_manifest_read_step(file)), key));
  if (!manifest) return {1, fmt::format("manifest REFUSED: {}\n", manifest.error())};
  std::string rows;
  for (const std::string& row : manifest_addon_rows(manifest->addons)) {
    if (!rows.empty()) rows += ", ";
    rows += debug_quote(row);
  }
  return {0, fmt::format("manifest ok: sequence {}, app {}, addons [{}]\n", manifest->sequence,
                         debug_quote(manifest->app.version), rows)};
}

int cli_verify_manifest(const std::string& file) {
  auto [status, line] = verify_manifest_report(file, release_public_key());
  print_out(line);
  return status;
}

}  // namespace kv
