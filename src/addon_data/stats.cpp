/*
 * Reads the addon's saved file and turns it into documents ready for upload. read_stats_saved_tree
 * finds the addon's variable and checks its schema, so the builders can expect a known layout.
 * stats_uploads then makes the client block that all the envelopes share and has
 * build_stats_documents gather character, private, guild bank and session documents in that order.
 * The policy and the key decide which private records go in, and guild bank documents are removed
 * last while a denial runs.
 */
#include "addon_data/stats.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "addon_data/character.hpp"
#include "addon_data/digest.hpp"
#include "addon_data/fields.hpp"
#include "addon_data/guild_bank.hpp"
#include "addon_data/items.hpp"
#include "addon_data/private_section.hpp"
#include "addon_data/sessions.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "outbox/outbox.hpp"
#include "savedvars/reader.hpp"

namespace kv {
namespace {

constexpr std::string_view kStatsVariable = "KorvaneDB";

// The latest of the entry's moneyAt and the `at` of its bags, bank and mail.
Json private_taken_at(const SavedVarsNode& entry) {
  // With moneyAt 100, bags at 250, no bank and mail at 180 the result is the time 250. One known
  // time is enough; the result is null only when all four are missing.
  std::optional<std::int64_t> latest = json_i64_field(entry, "moneyAt");
  for (const char* part : {"bags", "bank", "mail"}) {
    const SavedVarsNode* snapshot = json_member(entry, part);
    const auto at = snapshot ? json_i64_field(*snapshot, "at") : std::nullopt;
    if (at && (!latest || *at > *latest)) latest = at;
  }
  return latest ? format_utc_timestamp(*latest) : Json();
}

const SavedVarsNode* private_table(const SavedVarsNode& db) {
  const SavedVarsNode* priv = json_member(db, "private");
  return priv && priv->is_object() ? priv : nullptr;
}

void append_private_blobs(const SavedVarsNode& db, const CharacterPolicy& policy, std::int64_t revision,
                          const PrivateKey& key, std::vector<DocumentItem>& out) {
  const SavedVarsNode* priv = private_table(db);
  if (!priv) return;
  // The key's id is part of the label handed to the digest, so the digest's input names the key in
  // use.
  const std::string label = fmt::format("{}:{}", kKindPrivateBlob, key_id_of(key));
  for (auto it = priv->begin(); it != priv->end(); ++it) {
    const std::string char_key(it.key());
    // The policy is asked before anything is built, so a character it refuses adds nothing to
    // `out`.
    if (!policy(char_key).private_) continue;
    const Json section = build_private_section(char_key, it.value());
    const std::string plaintext = dump_compact(section);
    // The digest is worked out from the section itself, not from the blob, so it does not depend
    // on how the encrypted text comes out.
    std::string digest = keyed_document_digest_with_rev(key, label, revision, section);
    // The character key, the plaintext's length and the time stand beside the blob in readable
    // form. The length is that of the very text that is encrypted.
    Json payload = Json{{"blob", encrypt_private(key, char_key, plaintext)},
                        {"char_key", char_key},
                        {"plaintext_bytes", plaintext.size()},
                        {"taken_at", private_taken_at(it.value())}};
    out.push_back(DocumentItem{std::string(kKindPrivateBlob), char_key, {char_key},
                               std::move(payload), std::move(digest)});
  }
}

}  // namespace

// Uses the same table and the same policy test as append_private_blobs, and the two must change
// together. It does not look at whether a key exists, so true means there is something to encrypt,
// not that it will be sent.
bool has_private_sections(const SavedVarsNode& db, const CharacterPolicy& policy) {
  const SavedVarsNode* priv = private_table(db);
  if (!priv) return false;
  for (auto it = priv->begin(); it != priv->end(); ++it)
    if (policy(std::string(it.key())).private_) return true;
  return false;
}

Result<SavedVarsTree> read_stats_saved_tree(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", shown, bytes.error()));
  auto tree = read_saved_variables_tree(*bytes);
  if (!tree) return fail(fmt::format("SavedVariables line {}: {}", tree.error().line, tree.error().message));
  // Selecting makes the addon's variable the root, so `root()` below is its table and not the
  // whole file.
  if (!tree->select(kStatsVariable)) return fail(fmt::format("{} not found in {}", kStatsVariable, shown));
  const SavedVarsNode& db = tree->root();
  const SavedVarsNode* schema_member = json_member(db, "schema");
  // A schema that is missing or stored as anything but an integer counts as 0, both in the
  // comparison and in the message.
  const std::int64_t schema = schema_member && schema_member->is_number_integer()
                                  ? json_i64_field(db, "schema").value_or(0)
                                  : 0;
  if (schema != kStatsSchema)
    return fail(fmt::format("{} data schema {} (this app reads {}): update the addon or the app",
                            kStatsAddon, schema, kStatsSchema));
  // `db` refers into the tree, so it must not be used once the tree is moved out.
  return std::move(*tree);
}

Result<Json> read_stats_saved_data(const std::filesystem::path& path) {
  auto tree = read_stats_saved_tree(path);
  if (!tree) return fail(std::move(tree.error()));
  return to_json(tree->root());
}

void to_json(Json& out, const ClientBlock& b) {
  out = Json{{"version", json_or_null(b.version)},
             {"schema", json_or_null(b.schema)},
             {"client_version", json_or_null(b.client_version)},
             {"client_build", json_or_null(b.client_build)},
             {"interface", json_or_null(b.interface)},
             {"project_id", json_or_null(b.project_id)}};
}

ClientBlock build_client_block(const SavedVarsNode& db) {
  static const SavedVarsTree kMissing{Json()};
  const SavedVarsNode* found = json_member(db, "client");
  const SavedVarsNode& client = found ? *found : kMissing.root();
  // The values are given by position and must follow the order of ClientBlock's fields. The
  // addon's version and schema come from the top table, the other four from `client`; when that is
  // missing, an empty node is read in its place.
  return ClientBlock{json_string_field(db, "addonVersion"), json_i64_field(db, "schema"),
                     json_string_field(client, "version"),  json_string_field(client, "build"),
                     json_i64_field(client, "interface"),   json_i64_field(client, "project")};
}

ClientBlock build_client_block(const Json& db) { return build_client_block(SavedVarsTree(db).root()); }

std::vector<DocumentItem> build_stats_documents(const SavedVarsNode& db, const CharacterPolicy& policy,
                                                std::int64_t site_revision,
                                                const std::optional<PrivateKey>& key) {
  std::vector<DocumentItem> out;
  build_character_documents(db, policy, site_revision, out);
  // Without a key no private blob is made, even for characters the policy allows.
  if (key) append_private_blobs(db, policy, site_revision, *key, out);
  using Builder = std::vector<DocumentItem> (*)(const SavedVarsNode&);
  // build_session_documents has two overloads, and the Builder type picks the one that takes a
  // node; its bare address would be ambiguous.
  for (Builder build : {Builder{&build_guild_bank_documents}, Builder{&build_session_documents}}) {
    auto more = build(db);
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<DocumentItem> build_stats_documents(const Json& db, const CharacterPolicy& policy,
                                                std::int64_t site_revision,
                                                const std::optional<PrivateKey>& key) {
  return build_stats_documents(SavedVarsTree(db).root(), policy, site_revision, key);
}

// Fills in only the policy and the site revision, which is 0 when no site is set. The key and the
// times that stats_uploads reads keep their initial values until the caller sets them.
StatsUploadInputs settings_stats_upload_inputs(const Settings& settings) {
  StatsUploadInputs inputs;
  inputs.policy = settings_character_policy(settings);
  inputs.site_revision = settings.site ? settings.site->rev : 0;
  return inputs;
}

Json StatsUploads::envelope(const DocumentItem& doc) const {
  return build_upload_envelope(doc.kind, doc.subject, doc.digest, doc.characters, addon, doc.payload);
}

StatsUploads stats_uploads(const SavedVarsNode& db, const StatsUploadInputs& inputs) {
  StatsUploads uploads;
  to_json(uploads.addon, build_client_block(db));
  uploads.documents = build_stats_documents(db, inputs.policy, inputs.site_revision, inputs.key);
  // The denial ends at its own time: with `now` equal to it, guild bank documents are kept. The
  // other documents keep their order.
  if (inputs.now < inputs.guild_banks_denied_until)
    std::erase_if(uploads.documents, [](const DocumentItem& doc) { return doc.kind == kKindGuildBank; });
  return uploads;
}

}  // namespace kv
