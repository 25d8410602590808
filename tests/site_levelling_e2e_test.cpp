// The built app against the test service: the site's settings decide which character shares its
// levelling, so of two characters with a VA-Dodov.lua only one document arrives, and the
// settings' revision is confirmed. Then an upload reply that names a newer talent revision makes
// the app fetch the plans, write Plans.lua into the one installation that has the stats addon
// for the `forever` flavour, and confirm that revision.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/levelling.hpp"
#include "addon_data/stats.hpp"
#include "addon_data/talent_plans.hpp"
#include "app/control_client.hpp"
#include "core/constants.hpp"
#include "core/time.hpp"
#include "outbox/installed_report.hpp"
#include "state/state.hpp"
#include "support/app_end_to_end.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::TempDir;
using testing::Upload;

constexpr int64_t kSiteRev = 7;
constexpr int64_t kTalentsRev = 3;
constexpr std::string_view kRealm = "Kael'thas Vale";
// The stats addon's key of the character that shares its levelling: not what her folders alone
// would give ("Mira-Kael'thasVale"), so the subject shows the join.
constexpr std::string_view kMiraKey = "Mira-KaelthasVale";

// Levelling is on by default, so only Tovan's own entry keeps his off; Mira's entry turns hers on.
Json site_settings() {
  return Json::parse(fmt::format(R"({{
    "rev": {},
    "updated_at": "2026-01-05T10:00:00Z",
    "defaults": {{"share": {{"gold": false, "bags": false, "bank": false}}, "private": true, "levelling": true}},
    "characters": [
      {{"name": "Mira", "share": {{"gold": true}}, "private": true, "levelling": true}},
      {{"name": "Tovan", "private": true, "levelling": false}}
    ],
    "app": {{"auto_update": false}}
  }})",
                                 kSiteRev));
}

// The stats addon knows both characters, under keys whose realm is spelt unlike their folders.
constexpr std::string_view kStatsText = R"(KorvaneDB = {
  ["schema"] = 2,
  ["addonVersion"] = "2.3.0",
  ["chars"] = {
    ["Mira-KaelthasVale"] = { ["name"] = "Mira", ["realm"] = "Kael'thas Vale", ["class"] = "MAGE", ["level"] = 14 },
    ["Tovan-KaelthasVale"] = { ["class"] = "WARRIOR", ["level"] = 30 },
  },
}
)";

// TarnwickDB with a split for each level from 1 to `highest`.
std::string speed_text(int highest) {
  std::string entries;
  for (int l = 1; l <= highest; ++l)
    entries += fmt::format("    [{}] = {{ [\"played\"] = {}, [\"total\"] = {}, [\"t\"] = {} }},\n", l, 300 * l,
                           3000 * l, 1767000000 + 600 * l);
  return fmt::format("TarnwickDB = {{\n  [\"splits\"] = {{\n{}  }},\n}}\n", entries);
}

Json talent_plans() {
  return Json{{"rev", kTalentsRev},
              {"characters",
               Json::array({Json{{"name", "Mira"},
                                 {"class", "MAGE"},
                                 {"plans", Json::array({Json{{"group", 1},
                                                             {"id", 41},
                                                             {"name", "Frost \"AoE\" farm"},
                                                             {"level", 60},
                                                             {"code", "a1B2c3"},
                                                             {"nodes", Json::array({101, 102, 103})},
                                                             {"link", std::string(kTalentGuidePrefix) + "mage-frost"}}})}},
                            Json{{"name", "Tovan"}, {"class", "WARRIOR"}, {"plans", Json::array()}}})}};
}

class SiteLevellingEndToEnd : public testing::AppEndToEndTest {
 protected:
  void SetUp() override {
    AppEndToEndTest::SetUp();
    // A second game folder whose `forever` installation lacks the stats addon (a folder of its
    // name is left, but no TOC): the app installs its own addons there at its first pass. The
    // first installation's addons are newer than the built-in ones, so they stay as they are.
    Settings s = load_settings_at(dir.path() / "home/settings.json");
    s.wow_roots.push_back(other_forever().parent_path().string());
    TempDir::write(dir.path() / "home/settings.json", serialize_settings(s));

    TempDir::write(stats_toc(client_folder()), "## Title: VI-Divav\n## Version: 2.3.0\n");
    TempDir::write(addons_folder(client_folder()) / "VA-Dodov/VA-Dodov.toc", "## Title: VA-Dodov\n## Version: 3.4.2\n");
    TempDir::write(stats_toc(classic_era()), "## Title: VI-Divav\n## Version: 2.3.0\n");
    TempDir::write(addons_folder(other_forever()) / "VI-Divav/readme.txt", "left behind\n");
    fs::create_directories(other_forever() / "WTF");

    write_stats(kStatsText);
    write_speed("Mira", speed_text(10));
    write_speed("Tovan", speed_text(20));
    service.set_site_settings(site_settings());
  }

  fs::path classic_era() const { return dir.path() / "games/_classic_era_"; }
  fs::path other_forever() const { return dir.path() / "other games/_forever_"; }
  static fs::path stats_toc(const fs::path& client) { return addons_folder(client) / "VI-Divav/VI-Divav.toc"; }
  static fs::path plans_file(const fs::path& client) { return addons_folder(client) / "VI-Divav" / kTalentPlansFile; }
  fs::path speed_path(std::string_view character) const {
    return client_folder() / "WTF/Account/ACC" / kRealm / character / "SavedVariables/VA-Dodov.lua";
  }
  // Settled, and never with the time of the file's last write (the app compares whole seconds).
  void write_speed(const std::string& character, std::string_view text) {
    int64_t mtime = now_unix() - 30;
    if (auto it = speed_mtimes_.find(character); it != speed_mtimes_.end() && mtime <= it->second)
      mtime = it->second + 1;
    speed_mtimes_[character] = mtime;
    TempDir::write(speed_path(character), text);
    EngineFixture::set_mtime(speed_path(character), mtime);
  }

  // The levelling document the app should make of the character's file now, built here with the
  // library's own builder from the same files.
  DocumentItem expected_levelling(const std::string& character) const {
    const auto db = read_stats_saved_data(stats_path());
    EXPECT_TRUE(db);
    const CharacterTables tables{{stats_path().string(), db ? db->at("chars") : Json()}};
    const auto tarnwick = read_levelling_saved_data(speed_path(character));
    EXPECT_TRUE(tarnwick) << tarnwick.error();
    const auto doc = build_levelling_document(tarnwick ? *tarnwick : Json(), tables, character, kRealm,
                                              read_installed_addon_version(client_folder(), kSpeedAddon), kSiteRev);
    EXPECT_TRUE(doc);
    return doc.value_or(DocumentItem{});
  }

  // The envelopes of the levelling uploads the service received, in order.
  std::vector<Json> levelling_envelopes() const {
    std::vector<Json> out;
    for (const auto& r : service.requests_to("/api/upload")) {
      Json envelope = r.json();
      if (envelope.is_object() && envelope.value("kind", "") == kKindLevelling) out.push_back(std::move(envelope));
    }
    return out;
  }
  // The envelope names the document and its one character (the request's headers are checked
  // by levelling_uploads()).
  static void expect_envelope_of(Json envelope, const DocumentItem& doc) {
    EXPECT_EQ(envelope.value("kind", ""), std::string(kKindLevelling));
    EXPECT_EQ(envelope.value("subject", ""), doc.subject);
    EXPECT_EQ(envelope.value("idempotency_key", ""), doc.digest);
    EXPECT_EQ(envelope["characters"], Json(doc.characters));
    EXPECT_EQ(envelope["payload"], doc.payload);
    EXPECT_TRUE(envelope["client"]["addon"].is_null()) << "a levelling document carries no stats-addon block";
  }

  // The levelling uploads as the service received them, each checked against its headers.
  std::vector<Upload> levelling_uploads() const {
    std::vector<Upload> out;
    for (const Upload& u : uploads())
      if (u.kind == kKindLevelling) out.push_back(u);
    return out;
  }
  static Upload upload_of(const DocumentItem& doc) { return Upload{doc.digest, doc.kind, doc.subject}; }

  // A pass now, as the control page's Rescan asks for it; retried while the control server starts.
  bool pass_now() const {
    ScopedEnv scoped(env());
    return wait_until([] { return post_to_running_instance("/api/rescan", Json::object()) == InstanceReply::Answered; }, 30s);
  }
  std::string app_log() const { return TempDir::read(dir.path() / "home/app.log"); }

  // Every file named like the plans file or its temporary sibling below a folder.
  static std::vector<fs::path> plans_files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name == kTalentPlansFile || name == kTalentPlansTempFile) out.push_back(e.path());
    }
    return out;
  }

 private:
  std::map<std::string, int64_t> speed_mtimes_;
};

TEST_F(SiteLevellingEndToEnd, SharesOnlyTheChosenCharactersLevellingThenWritesTalentPlansOnANewerRevision) {
  const int64_t started = now_unix();
  auto app = start_app();

  // 1. At start the app applies the site's settings and confirms their revision; its first pass
  //    sends Mira's levelling and not Tovan's.
  const DocumentItem mira = expected_levelling("Mira");
  ASSERT_EQ(mira.subject, kMiraKey);
  ASSERT_EQ(mira.payload.value("class", Json()), Json("MAGE")) << "joined to the stats addon's entry";
  ASSERT_EQ(mira.payload.value("addon_version", Json()), Json("3.4.2"));
  ASSERT_TRUE(wait_until([&] { return !levelling_envelopes().empty() && files_in("") == 0; }, 30s))
      << app->err() << app_log();
  auto first = levelling_envelopes();
  ASSERT_EQ(first.size(), 1u) << "only the character that shares its levelling";
  expect_envelope_of(first[0], mira);
  EXPECT_EQ(levelling_uploads(), std::vector<Upload>{upload_of(mira)});
  // The app had found all three installations by then and installed what was missing or older
  // (the speed addon also into `classic_era`); the envelope carries their addons.
  EXPECT_EQ(first[0]["client"]["installed"], Json::parse(R"([
      {"addons": {"VA-Dodov": "2.1.1", "VI-Divav": "2.3.0"}, "flavor": "classic_era"},
      {"addons": {"VA-Dodov": "3.4.2", "VI-Divav": "2.3.0"}, "flavor": "forever"},
      {"addons": {"VA-Dodov": "2.1.1", "VI-Divav": "0.5.0"}, "flavor": "forever"}])"));

  const auto confirmations = service.requests_to("/api/upload/settings/applied");
  ASSERT_FALSE(confirmations.empty());
  for (const auto& r : confirmations) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, fmt::format(R"({{"rev":{}}})", kSiteRev));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(service.applied_site_settings_rev(), kSiteRev);
  const Settings saved = load_settings_at(dir.path() / "home/settings.json");
  ASSERT_TRUE(saved.site);
  EXPECT_EQ(saved.site->rev, kSiteRev);
  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 0u) << "no reply named a talent revision yet";
  // No plans were written yet: only the installed stats addon's own empty Plans.lua is there.
  EXPECT_TRUE(plans_files_below(dir.path() / "games").empty());
  EXPECT_EQ(plans_files_below(dir.path() / "other games"), std::vector<fs::path>{plans_file(other_forever())});
  EXPECT_EQ(TempDir::read(plans_file(other_forever())),
            TempDir::read(fs::path(KV_SOURCE_DIR) / "addons/VI-Divav/Plans.lua"));

  // 2. The site has new plans and says so in upload replies; Mira reaches level 11, so the next
  //    pass has an upload to make.
  service.set_talent_plans(talent_plans());
  service.set_upload_talents_rev(kTalentsRev);
  write_speed("Mira", speed_text(11));
  const DocumentItem mira_later = expected_levelling("Mira");
  ASSERT_NE(mira_later.digest, mira.digest);
  const std::size_t before = service.requests().size();
  ASSERT_TRUE(pass_now()) << app->err() << app_log();
  ASSERT_TRUE(wait_until([&] { return service.count("POST", "/api/upload/talents/applied") > 0; }, 30s))
      << app->err() << app_log();

  auto later = levelling_envelopes();
  ASSERT_EQ(later.size(), 2u);
  expect_envelope_of(later[1], mira_later);
  EXPECT_EQ(levelling_uploads(), (std::vector<Upload>{upload_of(mira), upload_of(mira_later)}));
  EXPECT_EQ(later[1]["payload"]["level"], 14) << "the stats addon's level stands above the splits";

  // The upload's reply came first, then the fetch, then the confirmation of that revision.
  const auto requests = service.requests();
  std::vector<std::string> asked;
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].path != "/api/upload/installed") asked.push_back(requests[i].method + " " + requests[i].path);
  EXPECT_EQ(asked, (std::vector<std::string>{"POST /api/upload", "GET /api/upload/talents",
                                             "POST /api/upload/talents/applied"}));
  const auto applied = service.requests_to("/api/upload/talents/applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].body, fmt::format(R"({{"rev":{}}})", kTalentsRev));
  EXPECT_EQ(applied[0].header("Content-Type"), "application/json");

  // Plans.lua went only into the `forever` installations, which hold the stats addon (one of them
  // since the app installed it), and nothing of the write was left beside it.
  const std::string text = TempDir::read(plans_file(client_folder()));
  const std::string rev_line = fmt::format("KV.plans = {{ rev = {}, at = ", kTalentsRev);
  const auto at = text.find(rev_line);
  ASSERT_NE(at, std::string::npos) << text;
  const int64_t fetched_at = std::stoll(text.substr(at + rev_line.size()));
  EXPECT_GE(fetched_at, started);
  EXPECT_LE(fetched_at, now_unix());
  const auto plans = parse_talent_plans(talent_plans());
  ASSERT_TRUE(plans);
  EXPECT_EQ(text, talent_plans_lua_text(*plans, fetched_at));
  EXPECT_EQ(plans_files_below(dir.path() / "games"), std::vector<fs::path>{plans_file(client_folder())});
  EXPECT_EQ(plans_files_below(dir.path() / "other games"), std::vector<fs::path>{plans_file(other_forever())});
  EXPECT_EQ(TempDir::read(plans_file(other_forever())), text);
  EXPECT_NE(app_log().find(fmt::format("talent plans rev {} written to _forever_, _forever_\n", kTalentsRev)),
            std::string::npos)
      << app_log();

  quit(*app);
  // The revision is recorded as placed, so later replies naming it fetch nothing again.
  auto state = parse_state(TempDir::read(dir.path() / "home/state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->talents_rev_seen, kTalentsRev);
  EXPECT_EQ(state->talents_fetched_at, fetched_at);
  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 1u);
  EXPECT_EQ(levelling_envelopes().size(), 2u);
}

}  // namespace
}  // namespace kv
