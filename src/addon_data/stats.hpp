#pragma once
// The stats addon's saved table (KorvaneDB in VI-Divav.lua): reading it, the client block that
// travels with every upload made from it, and the account's whole list of documents.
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

}  // namespace kv
