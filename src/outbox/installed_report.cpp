/*
 * Finds the addon versions in each game installation, keeps the latest report for the process and
 * posts a report to the service. Rows are built by reading TOC files from disk, without touching
 * the stored report; a caller has to pass them to the setter before the getter returns them. One
 * mutex guards that stored value, and no file or network work happens under it.
 */
#include "outbox/installed_report.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::optional<Json> g_report;

constexpr std::string_view kVersionLine = "## Version:";
}  // namespace

void set_installed_addons_report(Json report) {
  std::lock_guard l(g_mutex);
  g_report = std::move(report);
}

std::optional<Json> installed_addons_report() {
  std::lock_guard l(g_mutex);
  // Returns a copy made under the lock, so the caller can change or move it freely.
  return g_report;
}

void clear_installed_addons_report() {
  std::lock_guard l(g_mutex);
  g_report.reset();
}

fs::path addons_folder(const fs::path& client_folder) { return client_folder / "Interface" / "AddOns"; }

std::string path_to_string_lossy(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> read_installed_addon_version(const fs::path& client_folder, std::string_view name) {
  const fs::path folder = addons_folder(client_folder) / fs::path(std::string(name));
  std::vector<fs::path> candidates{folder / (std::string(name) + ".toc")};
  std::vector<fs::path> others;
  std::error_code ec;
  // A missing folder sets ec and skips the loop, leaving only the named candidate, which then
  // fails to read and leads to none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".toc") others.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable. The named TOC may appear
  // here again, which matters only if its first read failed.
  std::sort(others.begin(), others.end());
  candidates.insert(candidates.end(), others.begin(), others.end());

  for (const auto& candidate : candidates) {
    auto bytes = read_file(candidate);
    // Only an unreadable or non-UTF-8 file passes the search on to the next candidate; a readable
    // one without a version line ends it with "unknown".
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    std::string_view text = *bytes;
    while (true) {
      const auto nl = text.find('\n');
      const std::string line = unicode_trim(text.substr(0, nl));
      // "## Version: 1.2.3" gives "1.2.3"; a line with nothing after the colon gives an empty
      // string, not "unknown".
      if (line.starts_with(kVersionLine)) return unicode_trim(std::string_view(line).substr(kVersionLine.size()));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return std::string("unknown");
  }
  return std::nullopt;
}

Json installed_addons_rows(const std::vector<WowClient>& installs) {
  Json rows = Json::array();
  for (const auto& client : installs) {
    if (client.ignored || !client.flavor) continue;
    Json addons = Json::object();
    for (std::string_view name : {kSpeedAddon, kStatsAddon}) {
      const auto version = read_installed_addon_version(client.folder, name);
      // An addon that is not found keeps its key with a null value, so each row has both names.
      addons[std::string(name)] = version ? Json(*version) : Json(nullptr);
    }
    rows.push_back(Json{{"addons", std::move(addons)}, {"flavor", std::string(flavor_word(*client.flavor))}});
  }
  return rows;
}

ApiResult<void> send_installed_report(const ApiClient& api, std::string_view upload_key, const Json& report) {
  auto answer = api.call("/api/upload/installed", upload_key, Json{{"app", std::string(kAppVersion)}, {"installed", report}});
  // No answer at all passes the call's own error on; an answer with another status becomes an
  // error built from its status and body.
  if (!answer) return std::unexpected(answer.error());
  const uint16_t status = answer->status;
  if (status == 200 || status == 201 || status == 204) return {};
  return std::unexpected(ApiError::from_status(status, answer->body));
}

}  // namespace kv
