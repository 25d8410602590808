/*
 * Turns a downloaded release manifest into one the caller can act on, or an error text. Control
 * runs one way: the URL is checked, the envelope is downloaded and parsed, the signature is
 * verified over the raw payload text, and only then is that text parsed and its schema, sequence
 * and entries tested. The first failing step ends the run with its error. The state passed in is
 * the one thing carried between calls: its sequence is read as a lower bound and written as the
 * last step.
 */
#include "release/verify.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>

#include "core/record.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "release/download.hpp"

namespace kv {

namespace {

// Both ends count: a size of 0 is refused, and one equal to max passes.
bool in_range(uint64_t size, uint64_t max) { return size >= 1 && size <= max; }

}  // namespace

Result<Json> verify_signed_manifest(const SignedManifest& manifest, const std::optional<VerifyingKey>& key) {
  if (!key) return fail("the built-in release key is invalid");
  auto signature = base64_decode(unicode_trim(manifest.signature));
  if (!signature) return fail("signature is not base64");
  // The verify call below takes no signature length and reads crypto_sign_BYTES bytes, so a
  // shorter buffer must not reach it.
  if (signature->size() != crypto_sign_BYTES) return fail("signature has the wrong length");
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure; the || then skips the verification.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest.payload.data()),
                                  manifest.payload.size(), key->bytes.data()) != 0)
    return fail("manifest signature does not verify");
  // Only a payload that verified is ever read. A key given twice is refused rather than read as
  // one of its values: what the manifest says must not depend on which reader looks at it.
  auto value = rec::read_text(manifest.payload, rec::Reader<Json>(rec::read_any_unique_keys));
  if (!value) return fail(fmt::format("manifest payload is not JSON: {}", value.error()));
  return std::move(*value);
}

Result<Json> verify_signed_manifest(const SignedManifest& manifest) {
  return verify_signed_manifest(manifest, release_public_key());
}

bool is_dotted_number(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return false;
  // True at the start and after each dot, until a digit arrives. So ".1" fails at its first dot
  // and "1..2" at its second.
  bool group_empty = true;
  for (char ch : text) {
    if (ch == '.') {
      if (group_empty) return false;
      group_empty = true;
    } else if (ch >= '0' && ch <= '9') {
      group_empty = false;
    } else {
      return false;
    }
  }
  // Refuses a trailing dot: "1.2." ends with an empty group, "1.2" does not.
  return !group_empty;
}

bool is_addon_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddonNameLength) return false;
  // With no dot or slash allowed, a name cannot be ".." or hold a path separator.
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

Outcome validate_addon_spec(const AddonSpec& spec) {
  if (!is_addon_name(spec.name) || !is_dotted_number(spec.version))
    return fail(fmt::format("refusing addon entry {} {}", spec.name, spec.version));
  for (const std::string& old : spec.replaces)
    if (!is_addon_name(old)) return fail(fmt::format("refusing addon {}: bad old name {}", spec.name, old));
  for (const Migrate& m : spec.migrate)
    if (!is_addon_name(m.from)) return fail(fmt::format("refusing addon {}: bad old name {}", spec.name, m.from));
  if (!in_range(spec.size, kMaxAddonPackageSize) || spec.sha256.size() != kSha256TextLength)
    return fail(fmt::format("refusing addon {}: bad size or checksum", spec.name));
  return {};
}

Outcome check_manifest_entries(const Manifest& manifest, std::string_view base) {
  for (const auto& [platform, package] : manifest.app.packages) {
    if (auto r = check_download_url(package.url, base); !r) return r;
    if (!in_range(package.size, kMaxAppPackageSize) || package.sha256.size() != kSha256TextLength)
      return fail("refusing an app package with a bad size or checksum");
  }
  // The app version may be empty, unlike an addon's, which is_dotted_number refuses when empty.
  if (!manifest.app.version.empty() && !is_dotted_number(manifest.app.version))
    return fail(fmt::format("refusing app version {}", manifest.app.version));
  for (const AddonSpec& spec : manifest.addons) {
    // An entry without a URL is tested as the empty URL, and so refused.
    if (auto r = check_download_url(spec.url.value_or(""), base); !r) return r;
    if (auto r = validate_addon_spec(spec); !r) return r;
  }
  if (const auto& data = manifest.parser_data) {
    if (auto r = check_download_url(data->url, base); !r) return r;
    if (!in_range(data->size, kMaxParserDataSize) || data->sha256.size() != kSha256TextLength)
      return fail("refusing parser data with a bad size or checksum");
  }
  return {};
}

Result<Manifest> fetch_verified_manifest(const ApiClient& client, std::string_view url, State& state,
                                         const std::optional<VerifyingKey>& key) {
  if (auto r = check_download_url(url, client.base()); !r) return fail(std::move(r.error()));
  auto bytes = download_from_site(client, url, kManifestReadLimit);
  if (!bytes) return fail(bytes.error().display());
  auto envelope = parse_signed_manifest(*bytes);
  if (!envelope) return fail(fmt::format("manifest is not valid JSON: {}", envelope.error()));
  auto payload = verify_signed_manifest(*envelope, key);
  if (!payload) return fail(std::move(payload.error()));
  auto manifest = manifest_from_value(*payload);
  if (!manifest) return fail(fmt::format("manifest has an unexpected shape: {}", manifest.error()));
  if (manifest->schema != kManifestSchema)
    return fail(fmt::format("manifest schema {} (this app reads {}): download the new version from the website",
                            manifest->schema, kManifestSchema));
  // With a stored sequence of 0 the floor is 9; with 12 it is 12. A sequence equal to the floor
  // passes, so the manifest accepted last can be fetched again.
  const uint64_t floor = std::max(state.manifest_sequence, kManifestSequenceFloor);
  if (manifest->sequence < floor)
    return fail(fmt::format("refusing an older manifest (sequence {} < {})", manifest->sequence, floor));
  if (auto r = check_manifest_entries(*manifest, client.base()); !r) return fail(std::move(r.error()));
  // Set only after every check has passed: a refused manifest with a high sequence would otherwise
  // raise the floor and shut out later valid ones.
  state.manifest_sequence = manifest->sequence;
  return std::move(*manifest);
}

Result<Manifest> fetch_verified_manifest(const ApiClient& client, std::string_view url, State& state) {
  return fetch_verified_manifest(client, url, state, release_public_key());
}

// A base of slashes alone shrinks to empty, which ends the loop and gives
// "/downloads/manifest.json".
std::string release_manifest_url(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return fmt::format("{}/downloads/manifest.json", api_base);
}

}  // namespace kv
