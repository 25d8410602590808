#pragma once
// Trusting a release manifest: its Ed25519 signature verified against the release key, its
// entries held to fixed limits and name rules, and its sequence never below the last one
// accepted (nor below the floor). Error texts go back to the caller, which puts them into its own
// sentence; nothing here logs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "release/manifest.hpp"
#include "release/release_key.hpp"
#include "state/state.hpp"

namespace kv {

// The read limit of a manifest download: the largest manifest read is one byte less.
inline constexpr uint64_t kManifestReadLimit = 524288;
inline constexpr uint64_t kMaxAppPackageSize = 268435456;
inline constexpr uint64_t kMaxAddonPackageSize = 67108864;
inline constexpr uint64_t kMaxParserDataSize = 67108864;
inline constexpr std::size_t kSha256TextLength = 64;
inline constexpr std::size_t kMaxAddonNameLength = 64;
inline constexpr std::size_t kMaxVersionLength = 24;
// No manifest below this sequence is ever accepted, even in a fresh state.
inline constexpr uint64_t kManifestSequenceFloor = 9;
inline constexpr uint32_t kManifestSchema = 1;

// The signature checked with the key, then the payload read as one JSON text in which no object
// repeats a key. The key is none when the built-in text is not a valid key. Errors: "the built-in
// release key is invalid", "signature is not base64", "signature has the wrong length",
// "manifest signature does not verify", "manifest payload is not JSON: {} at line L column C"
// (a repeated key: "duplicate field `x`").
//
// Verification is RFC 8032 Ed25519 without the cofactor, refusing an S at or above the group
// order and an R or key of small order (libsodium's crypto_sign_verify_detached).
Result<Json> verify_signed_manifest(const SignedManifest& manifest, const std::optional<VerifyingKey>& key);
// With the built-in release key.
Result<Json> verify_signed_manifest(const SignedManifest& manifest);

// 1 to 24 bytes of non-empty groups of ASCII digits separated by single dots.
bool is_dotted_number(std::string_view text);
// 1 to 64 bytes of ASCII letters, digits, "-" and "_": an addon's folder name.
bool is_addon_name(std::string_view text);

Outcome validate_addon_spec(const AddonSpec& spec);
// Every URL, size, checksum length, name and version of the manifest; `base` is the api_base
// setting as the service client holds it.
Outcome check_manifest_entries(const Manifest& manifest, std::string_view base);

// The release manifest's place for a service base: "{base without trailing slashes}/downloads/manifest.json".
std::string release_manifest_url(std::string_view api_base);

// Downloads the manifest from `url` (below the download area, at most kManifestReadLimit - 1
// bytes), reads and verifies it and checks its schema, sequence and entries. On success the
// state's manifest_sequence is set to the manifest's; on any failure the state is unchanged.
// Saving state.json is left to the caller.
Result<Manifest> fetch_verified_manifest(const ApiClient& client, std::string_view url, State& state,
                                         const std::optional<VerifyingKey>& key);
// With the built-in release key.
Result<Manifest> fetch_verified_manifest(const ApiClient& client, std::string_view url, State& state);

}  // namespace kv
