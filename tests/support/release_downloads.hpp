#pragma once
// The test service's download area as a release: addon packages and app packages served below
// "/downloads/", and a manifest listing them signed with the test signer, its sequence growing
// with every manifest served.
#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>

#include "addons/packages.hpp"
#include "core/json.hpp"
#include "crypto/codec.hpp"
#include "support/manifest_signer.hpp"
#include "support/test_service.hpp"

namespace kv::testing {

inline constexpr std::string_view kManifestPath = "/downloads/manifest.json";

class ReleaseDownloads {
 public:
  explicit ReleaseDownloads(TestService& service) : service_(service) {}

  std::string downloads() const { return service_.base() + "/downloads/"; }
  // The manifest entry of a package served below the download area.
  Json served_addon(const AddonPackage& p) {
    const std::string file = fmt::format("{}-{}.zip", p.spec.name, p.spec.version);
    service_.set_download(file, p.bytes);
    return Json{{"name", p.spec.name},       {"version", p.spec.version}, {"flavors", p.spec.flavors},
                {"url", downloads() + file}, {"sha256", p.spec.sha256},  {"size", p.spec.size}};
  }
  // An app release with its package for this computer served (none when `package` is none).
  Json app_release(std::string_view version, const std::optional<std::string>& package, std::string_view notes = "") {
    Json packages = Json::object();
    if (package) {
      const std::string file = fmt::format("Korvane-{}.zip", version);
      service_.set_download(file, *package);
      packages["macos-universal"] = {{"url", downloads() + file}, {"sha256", sha256_hex(*package)}, {"size", package->size()}};
    }
    return Json{{"version", version}, {"notes", notes}, {"packages", std::move(packages)}};
  }
  void serve_manifest(Json addons, std::optional<Json> app_entry = std::nullopt,
                      std::optional<Json> parser_data = std::nullopt) {
    Json payload{{"schema", 1}, {"sequence", ++sequence}, {"issued_at", "2027-01-01T00:00:00Z"}, {"addons", std::move(addons)}};
    if (app_entry) payload["app"] = *app_entry;
    if (parser_data) payload["parser_data"] = *parser_data;
    service_.set_download("manifest.json", signer.envelope_text(dump_compact(payload)), "application/json");
  }
  std::size_t manifest_fetches() const { return service_.count("GET", kManifestPath); }

  ManifestSigner signer;
  uint64_t sequence = 20;

 private:
  TestService& service_;
};

}  // namespace kv::testing
