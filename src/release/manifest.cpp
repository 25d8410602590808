/*
 * Turns JSON into the release structs by declaring, for each struct, a reader that ties key names
 * to members and to the reader for each value. The readers nest: the manifest's is built from
 * those for the app release, addons and parser data, and these in turn from those for packages and
 * migrations. The envelope has its own reader and leaves its payload as text, so a caller makes a
 * second pass, from a parsed value, to get the manifest. The remaining functions run the same
 * nested readers on single parts of it.
 */
#include "release/manifest.hpp"

namespace kv {

namespace {

using rec::Reader;

// Built on the first call and then shared; C++ makes that first initialisation safe when several
// threads arrive together. Callers get a reference that stays good until static destruction.
const Reader<std::string>& text() {
  static const Reader<std::string> r(rec::read_string);
  return r;
}
const Reader<uint64_t>& u64() {
  static const Reader<uint64_t> r(rec::read_u64);
  return r;
}

// `app` given as null counts as absent: the empty release.
Reader<AppRelease> app_or_empty() {
  return [inner = AppRelease::deserialize()](const rec::Node& n, const rec::Ctx& c) -> Result<AppRelease> {
    // Tested before the record reader runs, so `inner` is only ever handed a node that isn't null.
    if (n.kind == rec::Node::Kind::Null) return AppRelease{};
    return inner(n, c);
  };
}

}  // namespace

const Package* AppRelease::macos_universal_package() const {
  // The key must match byte for byte: "macos-universal" is found, "macOS-universal" gives nullptr.
  // The pointer refers into `packages`, so it must not outlive this release or the erasing of that
  // entry.
  auto it = packages.find("macos-universal");
  return it == packages.end() ? nullptr : &it->second;
}

rec::Reader<SignedManifest> SignedManifest::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<SignedManifest>{
      "SignedManifest",
      {
          rec::required("payload", &SignedManifest::payload, text()),
          rec::required("signature", &SignedManifest::signature, text()),
          rec::required("key_id", &SignedManifest::key_id, text()),
      }});
  return reader;
}

rec::Reader<Package> Package::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<Package>{
      "Package",
      {
          rec::required("url", &Package::url, text()),
          rec::required("sha256", &Package::sha256, text()),
          rec::required("size", &Package::size, u64()),
      }});
  return reader;
}

rec::Reader<AppRelease> AppRelease::deserialize() {
  // Building this reader calls Package::deserialize() while the static here is still being
  // initialised. Such nesting must stay free of cycles: a reader that reached itself again would
  // re-enter its own initialisation, which is undefined behaviour.
  static const auto reader = rec::record_reader(rec::Record<AppRelease>{
      "AppRelease",
      {
          rec::field("version", &AppRelease::version, text()),
          rec::field("notes", &AppRelease::notes, text()),
          rec::field("packages", &AppRelease::packages, rec::map_of(Package::deserialize())),
      }});
  return reader;
}

rec::Reader<DataRelease> DataRelease::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<DataRelease>{
      "DataRelease",
      {
          rec::required("version", &DataRelease::version, text()),
          rec::required("url", &DataRelease::url, text()),
          rec::required("sha256", &DataRelease::sha256, text()),
          rec::required("size", &DataRelease::size, u64()),
      }});
  return reader;
}

rec::Reader<Migrate> Migrate::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<Migrate>{
      "Migrate",
      {
          rec::required("from", &Migrate::from, text()),
          rec::field("per_character", &Migrate::per_character, Reader<bool>(rec::read_bool)),
      }});
  return reader;
}

rec::Reader<AddonSpec> AddonSpec::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<AddonSpec>{
      "AddonSpec",
      {
          rec::required("name", &AddonSpec::name, text()),
          rec::required("version", &AddonSpec::version, text()),
          rec::required("flavors", &AddonSpec::flavors, rec::list(text())),
          rec::field("file", &AddonSpec::file, rec::optional(text())),
          rec::field("url", &AddonSpec::url, rec::optional(text())),
          rec::required("sha256", &AddonSpec::sha256, text()),
          rec::required("size", &AddonSpec::size, u64()),
          rec::field("replaces", &AddonSpec::replaces, rec::list(text())),
          rec::field("migrate", &AddonSpec::migrate, rec::list(Migrate::deserialize())),
      }});
  return reader;
}

rec::Reader<Manifest> Manifest::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<Manifest>{
      "Manifest",
      {
          rec::required("schema", &Manifest::schema, Reader<uint32_t>(rec::read_u32)),
          rec::required("sequence", &Manifest::sequence, u64()),
          rec::required("issued_at", &Manifest::issued_at, text()),
          rec::field("app", &Manifest::app, app_or_empty()),
          rec::field("addons", &Manifest::addons, rec::list(AddonSpec::deserialize())),
          rec::field("parser_data", &Manifest::parser_data, rec::optional(DataRelease::deserialize())),
      }});
  return reader;
}

Result<SignedManifest> parse_signed_manifest(std::string_view bytes) {
  return rec::read_text(bytes, SignedManifest::deserialize());
}

Result<Manifest> manifest_from_value(const Json& value) { return rec::read_value(value, Manifest::deserialize()); }

// Uses the same wrapper as the manifest's `app` field, so a release read alone and one read inside
// a manifest treat null alike.
Result<AppRelease> app_release_from_value(const Json& value) { return rec::read_value(value, app_or_empty()); }

Result<std::map<std::string, Package>> packages_from_value(const Json& value) {
  return rec::read_value(value, rec::map_of(Package::deserialize()));
}

Result<std::vector<AddonSpec>> addon_specs_from_value(const Json& value) {
  return rec::read_value(value, rec::list(AddonSpec::deserialize()));
}

Result<std::vector<Migrate>> migrates_from_value(const Json& value) {
  return rec::read_value(value, rec::list(Migrate::deserialize()));
}

Result<std::optional<DataRelease>> data_release_from_value(const Json& value) {
  return rec::read_value(value, rec::optional(DataRelease::deserialize()));
}

}  // namespace kv
