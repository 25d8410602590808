#pragma once
// The release manifest: a small JSON envelope (SignedManifest) that carries the manifest's own
// JSON text as a string together with a detached Ed25519 signature over exactly that text.
//
// Reading is two-staged. parse_signed_manifest reads the envelope from the downloaded bytes,
// strictly and with positions (" at line L column C"), before anything is trusted. Only once the
// signature verifies is the payload text read into a generic JSON value, and manifest_from_value
// turns that value into a Manifest; its errors carry no position (they are about the payload's
// shape, not about where a byte stood in the file). Nothing here tests values against policy
// (schema, sequence, sizes, names, URLs): see release/verify.hpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kv {

// The envelope; all three fields are required. `key_id` is read and then never looked at: there
// is one built-in release key.
struct SignedManifest {
  std::string payload;    // the Manifest as JSON text; its bytes are the signed message
  std::string signature;  // standard base64 of the 64-byte signature
  std::string key_id;
  bool operator==(const SignedManifest&) const = default;

  static rec::Reader<SignedManifest> deserialize();
};

// One downloadable app package.
struct Package {
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, any letter case
  uint64_t size = 0;   // the exact byte size
  bool operator==(const Package&) const = default;

  static rec::Reader<Package> deserialize();
};

// The app release on offer; an empty version means none.
struct AppRelease {
  std::string version;
  std::string notes;
  std::map<std::string, Package> packages;  // platform key -> package
  bool operator==(const AppRelease&) const = default;

  // The package under "macos-universal", or none.
  const Package* macos_universal_package() const;

  static rec::Reader<AppRelease> deserialize();
};

// A parser-data file on offer.
struct DataRelease {
  std::string version;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  bool operator==(const DataRelease&) const = default;

  static rec::Reader<DataRelease> deserialize();
};

// A saved-data migration: the older addon whose SavedVariables file is copied, account-wide
// (false) or per character (true).
struct Migrate {
  std::string from;
  bool per_character = false;
  bool operator==(const Migrate&) const = default;

  static rec::Reader<Migrate> deserialize();
};

// One addon package. The same record is read from the manifest, the built-in addon list and the
// addon descriptions kept in <home>/addons.
struct AddonSpec {
  std::string name;
  std::string version;
  std::vector<std::string> flavors;  // flavour words as given; unknown words stay as text
  std::optional<std::string> file;   // a package built into the app
  std::optional<std::string> url;
  std::string sha256;
  uint64_t size = 0;
  std::vector<std::string> replaces;
  std::vector<Migrate> migrate;
  bool operator==(const AddonSpec&) const = default;

  static rec::Reader<AddonSpec> deserialize();
};

// The payload.
struct Manifest {
  uint32_t schema = 0;
  uint64_t sequence = 0;
  std::string issued_at;
  AppRelease app;  // empty when absent or null
  std::vector<AddonSpec> addons;
  std::optional<DataRelease> parser_data;
  bool operator==(const Manifest&) const = default;

  static rec::Reader<Manifest> deserialize();
};

// Reads the envelope from the whole file's bytes. Every error ends in " at line L column C".
Result<SignedManifest> parse_signed_manifest(std::string_view bytes);

// Reads the Manifest from the value the payload text was read into; errors carry no position.
Result<Manifest> manifest_from_value(const Json& value);

// The component readers, each by the same record rules, on a parsed value.
Result<AppRelease> app_release_from_value(const Json& value);  // null gives the empty release
Result<std::map<std::string, Package>> packages_from_value(const Json& value);
Result<std::vector<AddonSpec>> addon_specs_from_value(const Json& value);
Result<std::vector<Migrate>> migrates_from_value(const Json& value);
Result<std::optional<DataRelease>> data_release_from_value(const Json& value);  // null gives none

}  // namespace kv
