/*
 * Builds the list of installable addon packages from archives compiled into the program and from a
 * cache folder, and writes downloaded packages into that cache. A built-in package comes from
 * joining a parsed list entry to its archive by file name, a cached one from a JSON description
 * and the zip beside it; both must match their SHA-256. The two sources are then merged by addon
 * name, with version comparison deciding between duplicates. Functions that take their inputs
 * explicitly do the work, and their shorter namesakes feed them the embedded assets and the home
 * cache folder.
 */
#include "addons/packages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/home_gate.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "embedded_assets.hpp"
#include "release/verify.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListAsset = "addons/addons.json";
// In the order the table is searched; a spec's file is looked up by exact name.
constexpr std::string_view kZipFiles[] = {"VA-Dodov.zip", "VI-Divav.zip"};

struct BuiltinList {
  std::vector<AddonSpec> addons;
};

// Built on the first call and shared afterwards; C++ makes that initialisation thread-safe, and
// the returned reference stays valid because the object is static.
const rec::Reader<BuiltinList>& builtin_list_reader() {
  static const auto reader = rec::record_reader(rec::Record<BuiltinList>{
      "BuiltinAddonList",
      {
          rec::required("addons", &BuiltinList::addons, rec::list(AddonSpec::deserialize())),
      },
  });
  return reader;
}

// The package of one list entry, when its archive is built in and matches its digest.
std::optional<AddonPackage> next_verified_builtin_addon(const AddonSpec& spec,
                                                       const std::vector<BuiltinAddonZip>& zips) {
  if (!spec.file) return std::nullopt;
  auto row = std::find_if(zips.begin(), zips.end(), [&](const BuiltinAddonZip& z) { return z.file == *spec.file; });
  if (row == zips.end()) return std::nullopt;
  // The digests are compared as text, so the listed one has to be spelled exactly as sha256_hex
  // writes it.
  if (sha256_hex(row->bytes) != spec.sha256) {
    log_line(kError, fmt::format("bundled {} does not match its checksum; skipped", *spec.file));
    return std::nullopt;
  }
  // The archive is copied out of its view here, so the package owns its bytes.
  return AddonPackage{spec, std::string(row->bytes)};
}

// A cached package, when its description reads, its archive matches and the description passes
// the checks of a download.
std::optional<AddonPackage> read_cached_package(const fs::path& description) {
  auto bytes = read_file(description);
  if (!bytes) return std::nullopt;
  auto spec = parse_addon_description(*bytes);
  if (!spec) return std::nullopt;
  fs::path archive = description;
  // Only the part after the last dot changes, so dots in the version survive: "VI-Divav-1.2.json"
  // leads to "VI-Divav-1.2.zip".
  archive.replace_extension("zip");
  auto zip = read_file(archive);
  // Files in the cache can change after they were stored, so the digest is computed again on every
  // read.
  if (!zip || sha256_hex(*zip) != spec->sha256) return std::nullopt;
  if (!validate_addon_spec(*spec)) return std::nullopt;
  return AddonPackage{std::move(*spec), std::move(*zip)};
}

// The folder's entries, sorted by name so every machine gives the same order; none when it
// cannot be listed.
std::vector<fs::path> sorted_listing(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The error-code overloads keep a missing folder from throwing. An error part way through ends
  // the loop and keeps the entries gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The value of one version component: its leading ASCII digits; none, or too many for 64 bits,
// count 0.
uint64_t next_version_component(std::string_view component) {
  std::size_t digits = 0;
  while (digits < component.size() && component[digits] >= '0' && component[digits] <= '9') ++digits;
  uint64_t value = 0;
  const auto parsed = std::from_chars(component.data(), component.data() + digits, value);
  // "10-beta" gives 10. "beta" leaves from_chars an empty range, which it reports as an error, and
  // a number past 64 bits is reported as out of range; both become 0.
  return parsed.ec == std::errc() ? value : 0;
}

}  // namespace

std::string_view builtin_addon_list_text() { return assets::find(kListAsset).value_or(std::string_view()); }

std::vector<BuiltinAddonZip> builtin_addon_zips() {
  std::vector<BuiltinAddonZip> zips;
  // An archive that is not embedded is left out, and the list entry naming it is later skipped
  // without a log line.
  for (std::string_view file : kZipFiles)
    if (auto bytes = assets::find(fmt::format("addons/{}", file))) zips.push_back({file, *bytes});
  return zips;
}

Result<std::vector<AddonSpec>> parse_builtin_addon_list(std::string_view text) {
  auto list = rec::read_text(text, builtin_list_reader());
  if (!list) return fail(std::move(list.error()));
  return std::move(list->addons);
}

Result<AddonSpec> parse_addon_description(std::string_view bytes) {
  return rec::read_text(bytes, AddonSpec::deserialize());
}

// read_cached_package parses this text back through AddonSpec::deserialize, so the keys written
// here have to stay in step with that reader.
std::string addon_description_text(const AddonSpec& spec) {
  OrderedJson d = OrderedJson::object();
  d["name"] = spec.name;
  d["version"] = spec.version;
  d["flavors"] = spec.flavors;
  // An unset file or url leaves its key out altogether.
  if (spec.file) d["file"] = *spec.file;
  if (spec.url) d["url"] = *spec.url;
  d["sha256"] = spec.sha256;
  d["size"] = spec.size;
  d["replaces"] = spec.replaces;
  OrderedJson migrate = OrderedJson::array();
  for (const Migrate& m : spec.migrate) {
    OrderedJson entry = OrderedJson::object();
    entry["from"] = m.from;
    entry["per_character"] = m.per_character;
    migrate.push_back(std::move(entry));
  }
  d["migrate"] = std::move(migrate);
  return dump_pretty(d);
}

std::vector<AddonPackage> builtin_addon_packages_from(std::string_view list_text,
                                                      const std::vector<BuiltinAddonZip>& zips) {
  std::vector<AddonPackage> packages;
  auto specs = parse_builtin_addon_list(list_text);
  // The parse error is dropped here, so a caller cannot tell an unreadable list from one that
  // yields no packages.
  if (!specs) return packages;
  for (const AddonSpec& spec : *specs)
    if (auto package = next_verified_builtin_addon(spec, zips)) packages.push_back(std::move(*package));
  return packages;
}

std::vector<AddonPackage> builtin_addon_packages() {
  return builtin_addon_packages_from(builtin_addon_list_text(), builtin_addon_zips());
}

std::vector<AddonPackage> available_addon_packages_from(std::vector<AddonPackage> builtin,
                                                        const fs::path& cache_dir) {
  std::vector<AddonPackage> result = std::move(builtin);
  for (const fs::path& entry : sorted_listing(cache_dir)) {
    // Archives are reached through their descriptions, so a zip without one is passed over.
    if (entry.extension() != ".json") continue;
    auto package = read_cached_package(entry);
    if (!package) continue;
    // The search covers cached packages added earlier in this loop too, so two cached versions of
    // one addon also shrink to the newer. With 1.9 held, a cached 1.10 takes over its slot and
    // keeps its position, while a cached 1.9.0 counts as equal and is dropped.
    auto held = std::find_if(result.begin(), result.end(),
                             [&](const AddonPackage& p) { return p.spec.name == package->spec.name; });
    if (held == result.end())
      result.push_back(std::move(*package));
    else if (version_is_newer(package->spec.version, held->spec.version))
      *held = std::move(*package);
  }
  return result;
}

std::vector<AddonPackage> available_addon_packages() {
  return available_addon_packages_from(builtin_addon_packages(), addon_cache_dir());
}

fs::path addon_cache_dir() { return app_home_dir() / "addons"; }

Outcome store_addon_package_in(const fs::path& cache_dir, const AddonSpec& spec, std::string_view bytes) {
  // Both checks come before anything is deleted, so a rejected package leaves the cache as it was.
  if (auto valid = validate_addon_spec(spec); !valid) return valid;
  if (sha256_hex(bytes) != spec.sha256) return fail(fmt::format("{} {} failed its checksum", spec.name, spec.version));
  // The old versions go only when the new one is stored with them.
  const HomeGatePass pass;
  // The pass lives until the function returns, so the removals and both writes happen under the
  // same one.
  if (!pass) return pass.outcome();
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(ec.message());

  // Earlier versions of this addon, a half-finished store and stray files of the same prefix.
  const std::string prefix = spec.name + "-";
  // The listing is complete before the first removal, so deleting does not disturb the iteration.
  // The dash in the prefix keeps "VA-Dodov2-1.0.zip" when "VA-Dodov" is stored.
  for (const fs::path& entry : sorted_listing(cache_dir)) {
    if (!utf8_lossy(entry.filename().native()).starts_with(prefix)) continue;
    std::error_code ignored;
    // A file that cannot be removed does not stop the store; a complete older pair left behind
    // loses to the newer version when packages are merged.
    fs::remove(entry, ignored);
  }

  // The archive first: an interrupted store leaves at most an archive without a description,
  // which is never read.
  const std::string stem = fmt::format("{}-{}", spec.name, spec.version);
  // Both files share one stem because the reader derives the archive's path from the
  // description's.
  if (auto written = write_file_atomic(cache_dir / (stem + ".zip"), bytes); !written) return written;
  return write_file_atomic(cache_dir / (stem + ".json"), addon_description_text(spec));
}

Outcome store_addon_package(const AddonSpec& spec, std::string_view bytes) {
  return store_addon_package_in(addon_cache_dir(), spec, bytes);
}

std::vector<std::string> addon_package_lines(const std::vector<AddonPackage>& packages) {
  std::vector<std::string> lines;
  lines.reserve(packages.size());
  for (const AddonPackage& p : packages) lines.push_back(fmt::format("{} {}", p.spec.name, p.spec.version));
  return lines;
}

bool addon_enabled_in_settings(bool install_kv_stats, bool install_kv_speed, std::string_view name) {
  // Names are compared exactly, letter case included.
  if (name == "VI-Divav") return install_kv_stats;
  if (name == "VA-Dodov") return install_kv_speed;
  return true;
}

// "v1.10.3-rc1" becomes 1, 10, 3. The result always holds at least one component, since even empty
// text adds a 0.
std::vector<uint64_t> parse_version_components(std::string_view version) {
  std::string trimmed = unicode_trim(version);
  // The view walked below points into this string, so it has to outlive the loop.
  std::string_view rest = trimmed;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::vector<uint64_t> components;
  while (true) {
    std::size_t dot = rest.find('.');
    components.push_back(next_version_component(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty and the next round adds a 0, so "1." gives 1, 0.
    rest.remove_prefix(dot + 1);
  }
  return components;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  const auto x = parse_version_components(a);
  const auto y = parse_version_components(b);
  // The shorter version is padded with zeros: "1.2" against "1.2.1" is decided at the third
  // component, 0 against 1. The first difference settles the answer, and equal versions are not
  // newer, which lets a held package stay.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const uint64_t p = i < x.size() ? x[i] : 0;
    const uint64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

}  // namespace kv
