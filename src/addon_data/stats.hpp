#pragma once
// The stats addon's saved table (KorvaneDB in VI-Divav.lua): reading it, the client block that
// travels with every upload made from it, the account's whole list of documents, and what of it
// is sent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/document.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/private_key.hpp"
#include "savedvars/tree.hpp"
#include "settings/settings.hpp"
#include "settings/site_settings.hpp"

namespace kv {

// The one table layout this app reads.
inline constexpr std::int64_t kStatsSchema = 2;

// The file's values with the KorvaneDB value as the root. Errors, in the order tested: "cannot
// read {path}: {error}", "SavedVariables line {line}: {message}", "KorvaneDB not found in
// {path}", "VI-Divav data schema {schema} (this app reads 2): update the addon or the app" (a
// schema that is no integer counts as 0).
Result<SavedVarsTree> read_stats_saved_tree(const std::filesystem::path& path);
// The same value as JSON.
Result<Json> read_stats_saved_data(const std::filesystem::path& path);

// The addon's and the game client's versions; each member null when the table lacks it.
struct ClientBlock {
  std::optional<std::string> version;
  std::optional<std::int64_t> schema;
  std::optional<std::string> client_version;
  std::optional<std::string> client_build;
  std::optional<std::int64_t> interface;
  std::optional<std::int64_t> project_id;
  bool operator==(const ClientBlock&) const = default;
};
// All six members, nulls included.
void to_json(Json& out, const ClientBlock& block);

ClientBlock build_client_block(const SavedVarsNode& db);
ClientBlock build_client_block(const Json& db);

// Whether the table holds the private section of a character whose choice is private: what the
// private key is needed for.
bool has_private_sections(const SavedVarsNode& db, const CharacterPolicy& policy);

// Character documents, then (only with a key) the private blobs of the characters whose choice
// is private, then guild banks, then meter sessions. Never fails: what the table lacks or holds
// in another form gives fewer documents or null members.
std::vector<DocumentItem> build_stats_documents(const SavedVarsNode& db, const CharacterPolicy& policy,
                                                std::int64_t site_revision,
                                                const std::optional<PrivateKey>& key);
std::vector<DocumentItem> build_stats_documents(const Json& db, const CharacterPolicy& policy,
                                                std::int64_t site_revision,
                                                const std::optional<PrivateKey>& key);

// What a stats table's uploads are made with, besides the table.
struct StatsUploadInputs {
  CharacterPolicy policy;
  std::int64_t site_revision = 0;
  // None: no private sections.
  std::optional<PrivateKey> key;
  // While `now` is before this time the service refuses guild-bank documents (the user is no
  // officer): they are held back.
  std::int64_t guild_banks_denied_until = 0;
  std::int64_t now = 0;
};
// The policy and the site revision of a settings snapshot, which must outlive the inputs; no key,
// no guild banks held back.
StatsUploadInputs settings_stats_upload_inputs(const Settings& settings);

// What a stats table sends: its documents in order, none that is held back, and the client block
// every envelope carries. The engine queues these, the data preview shows them and --parse-sv
// prints them, so that what is shown is what is sent.
struct StatsUploads {
  Json addon;
  std::vector<DocumentItem> documents;
  // The document's upload envelope, as it is queued.
  Json envelope(const DocumentItem& doc) const;
};
StatsUploads stats_uploads(const SavedVarsNode& db, const StatsUploadInputs& inputs);

}  // namespace kv
