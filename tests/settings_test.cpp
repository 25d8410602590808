// settings.json: defaults, the loader's damaged-file rule, the saver and the control page's helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/constants.hpp"
#include "app/app_state.hpp"
#include "settings/settings.hpp"
#include "support/app_home.hpp"
#include "support/expected.hpp"

namespace kv {
namespace {

using testing::AppHomeTest;
using testing::TempDir;

// These tests drive the real loader and AppState against a settings.json in the fixture's app
// home, then compare whole Settings values, file bytes and log lines. A test that saves first
// makes a CommandChannel, since AppState takes its sending end, and the receiving end shows
// whether the engine was told. The expected default file is a fixture whose api_base placeholder
// is filled from the built-in constant. The SettingsHelpers tests at the end work on JSON values
// alone and touch no file.
std::string golden_defaults() {
  std::string text = TempDir::read(KV_TEST_FIXTURES_DIR "/settings/default.json");
  // 10 is the length of "{api_base}". If the fixture lost the placeholder, find would return npos
  // and replace would throw, so the test fails instead of comparing the wrong text.
  text.replace(text.find("{api_base}"), 10, kDefaultApiBase);
  return text;
}

class SettingsFile : public ::testing::Test, public AppHomeTest {
 protected:
  std::filesystem::path file() const { return home() / "settings.json"; }
  // The reader's error goes into the loader's warning unchanged, so each damaged-file case pins
  // the exact wording and position.
  std::string warn_for(std::string_view reader_error) const {
    return fmt::format("{} is unreadable ({}); starting fresh and keeping a copy", file().string(), reader_error);
  }
};

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load_settings(), Settings::defaults());
  EXPECT_TRUE(log_lines().empty());
  // Loading alone must not create the file; only a save does.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, DefaultsAreWrittenAsTheGoldenFile) {
  auto [tx, rx] = CommandChannel::make();
  AppState state(Settings::defaults(), tx);
  ASSERT_TRUE(state.save_settings(Settings::defaults()));
  EXPECT_EQ(TempDir::read(file()), golden_defaults());
  EXPECT_FALSE(std::filesystem::exists(home() / "settings.tmp"));
  // The file before the rename, its folder after.
  using std::filesystem::weakly_canonical;
  // The order matters: contents are synced before the rename and the folder after it. settings.tmp
  // is gone by now, so plain canonical would fail on it, while weakly_canonical resolves the part
  // of the path that exists.
  EXPECT_EQ(fake.fsynced,
            (std::vector<std::filesystem::path>{weakly_canonical(home() / "settings.tmp"), weakly_canonical(home())}));
  EngineCommand got;
  // The command is already queued when save_settings returns, so no waiting is needed.
  ASSERT_EQ(rx.try_recv(got), CommandChannel::RecvStatus::Value);
  EXPECT_EQ(got.kind, EngineCommand::Kind::SettingsChanged);
}

// The column is that of the last character read: in the "yes" case the value fills columns 12 to
// 16, so the error says 16. 4294967296 is one more than a u32 holds. One bad field discards the
// whole file, so "autostart": false beside the bad "paused" is not kept either.
TEST_F(SettingsFile, DamagedFilesGiveDefaultsAWarningAndACopy) {
  struct Case {
    std::string text, reader_error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"paused": "yes", "autostart": false})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"paused": true, "paused": false})", "duplicate field `paused` at line 1 column 25"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {R"({"log_archive": "Compress"})",
       "unknown variant `Compress`, expected one of `compress`, `delete`, `keep` at line 1 column 26"},
      {R"({"log_retention_days": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"log_retention_days": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"log_retention_days": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 26"},
      {R"({"paused": null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"site": {"defaults": {"private": null}}})",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"site": {"characters": [{"private": true}]}})", "missing field `name` at line 1 column 42"},
      {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Without this the lines of earlier cases would pile up and the count of one would fail from
    // the second case on.
    std::filesystem::remove(home() / "app.log");
    TempDir::write(file(), c.text);
    EXPECT_EQ(load_settings(), Settings::defaults()) << c.text;
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    // The first 20 characters, which precede the level, are cut off so that the comparison starts
    // at "WARN".
    EXPECT_EQ(lines[0].substr(20), "WARN  " + warn_for(c.reader_error)) << c.text;
    // Each case replaces the copy left by the one before, byte for byte.
    EXPECT_EQ(TempDir::read(home() / "settings.json.broken"), c.text);
    EXPECT_EQ(TempDir::read(file()), c.text) << "the damaged file stays until the next save";
  }
}

TEST_F(SettingsFile, ReadsWhatTheFileHolds) {
  struct Case {
    std::string text;
    std::function<void(Settings&)> expect;
  } cases[] = {
      {R"({"paused": true})", [](Settings& s) { s.paused = true; }},
      {R"({"log_archive": {"delete": null}})", [](Settings& s) { s.log_archive = LogArchive::Delete; }},
      {R"({"log_retention_days": 0})", [](Settings& s) { s.log_retention_days = 0; }},
      {R"({"site": null, "auto_update_notice": null, "extra": [1, {"x": 2}]})", [](Settings&) {}},
      {R"({"client_overrides": {"/b": "anything", "/a": "ignore"}, "wow_roots": ["/g"]})",
       [](Settings& s) {
         s.client_overrides = {{"/a", "ignore"}, {"/b", "anything"}};
         s.wow_roots = {"/g"};
       }},
      {R"(["http://127.0.0.1:9", [], {}, 3])",
       [](Settings& s) {
         // An array is read by position: the first element is api_base and the fourth
         // log_retention_days. Fields after the end of the array keep their defaults.
         s.api_base = "http://127.0.0.1:9";
         s.log_retention_days = 3;
       }},
      {R"({"site": {"rev": 4, "app": {}, "defaults": {"share": [true]}}})",
       [](Settings& s) {
         SiteSettings site;
         site.rev = 4;
         // An empty "app" object still makes the optional present, unlike a missing key. The share
         // array is positional too, so [true] sets gold alone.
         site.app = SiteApp{};
         site.defaults.share.gold = true;
         s.site = site;
       }},
  };
  for (const auto& c : cases) {
    TempDir::write(file(), c.text);
    Settings want = Settings::defaults();
    // Each case states only its differences from the defaults, so a field changed by accident also
    // fails the comparison.
    c.expect(want);
    EXPECT_EQ(load_settings(), want) << c.text;
  }
  // The log is not cleared between cases, so a warning from any one of them shows up here.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SettingsFile, SaveWritesEveryKeyButAnAbsentNoticeAndDropsUnknownKeys) {
  TempDir::write(file(), R"({"paused": true, "unknown": 1})");
  Settings s = load_settings();
  auto [tx, rx] = CommandChannel::make();
  AppState state(s, tx);
  ASSERT_TRUE(state.save_settings(s));
  std::string want = golden_defaults();
  // 15 is the length of "paused": false with its quotes. Comparing the whole text also proves that
  // the unknown key is gone and that no notice key is written while it is unset.
  want.replace(want.find("\"paused\": false"), 15, "\"paused\": true");
  EXPECT_EQ(TempDir::read(file()), want);

  s.auto_update_notice = "Automatic updates were turned on";
  SiteSettings site;
  site.updated_at = "2026-12-01";
  // The tab and the quotes make the writer escape the name, and the reload further down must undo
  // it.
  site.characters.push_back(NamedChoice{"Mira\t\"x\"", CharChoice{}});
  site.app = SiteApp{true};
  s.site = site;
  ASSERT_TRUE(state.save_settings(s));
  const std::string text = TempDir::read(file());
  EXPECT_NE(text.find("  \"auto_updates\": false,\n  \"auto_update_notice\": \"Automatic updates were turned on\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"name\": \"Mira\\t\\\"x\\\"\",\n        \"share\""), std::string::npos);
  EXPECT_EQ(load_settings(), s);
  EXPECT_EQ(state.settings_snapshot(), s);
}

TEST_F(SettingsFile, FailedSaveChangesNothing) {
  // The app home lies below a plain file, so nothing can be created there (also as root).
  TempDir::write(home() / "blocker", "x");
  fake.set_env("KV_HOME", (home() / "blocker" / "home").string());
  auto [tx, rx] = CommandChannel::make();
  AppState state(Settings::defaults(), tx);
  Settings changed = Settings::defaults();
  changed.paused = true;
  auto r = state.save_settings(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  // The state in memory keeps its old value, so it does not run ahead of the file.
  EXPECT_FALSE(state.settings_snapshot().paused);
  EngineCommand got;
  // Timeout here means an empty channel: a failed save tells the engine nothing.
  EXPECT_EQ(rx.try_recv(got), CommandChannel::RecvStatus::Timeout);
}

TEST_F(SettingsFile, ConcurrentChangesAreNotLost) {
  auto [tx, rx] = CommandChannel::make();
  AppState state(Settings::defaults(), tx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&state, i] {
      // The change is passed as a function so that it applies to the current settings. Taking a
      // snapshot, editing it and saving it would let two threads start from the same list and lose
      // one entry. Eight threads with five entries each must leave 40.
      for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(state.update_settings([&](Settings& s) { s.wow_roots.push_back(fmt::format("{}-{}", i, k)); }));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.settings_snapshot().wow_roots.size(), 40u);
  // The file must hold all 40 as well, so an older state may not be written over a newer one.
  EXPECT_EQ(load_settings().wow_roots.size(), 40u);
}

TEST(SettingsHelpers, ControlPageInputs) {
  // Values match by exact case, so "Forever" is dropped, as is the number. The file loader is
  // laxer and keeps a value such as "anything".
  auto overrides = parse_client_overrides(Json::parse(R"({"a": "forever", "b": "Forever", "c": 1, "d": "ignore"})"));
  EXPECT_EQ(overrides, (std::map<std::string, std::string>{{"a", "forever"}, {"d", "ignore"}}));
  EXPECT_TRUE(parse_client_overrides(Json::parse(R"({"x": null})")).empty());

  const Json roots = Json::parse(R"(["  ", 3, " /Games/WoW ", null])");
  // The helper moves this index on. The first call passes the blank string and the 3 and returns
  // the trimmed path; the second resumes after it, finds only null and gives nullopt.
  std::size_t i = 0;
  EXPECT_EQ(next_nonblank_string(roots, i), "/Games/WoW");
  EXPECT_EQ(next_nonblank_string(roots, i), std::nullopt);

  ASSERT_SUCCEEDS_WITH(log_archive_from_text("keep"), LogArchive::Keep);
  ASSERT_FAILS_WITH(log_archive_from_text("Keep"), "unknown variant `Keep`, expected one of `compress`, `delete`, `keep`");
}

TEST(SettingsHelpers, StateReplyShowsSortedKeys) {
  Json m = Json::object();
  json_map_put_site(m, std::nullopt);
  json_map_put_share(m, Share{true, false, true});
  // An absent site is written as null, not left out, and share comes first although it was put in
  // last.
  EXPECT_EQ(dump_compact(m), R"({"share":{"bags":false,"bank":true,"gold":true},"site":null})");
  SiteSettings site;
  site.rev = 3;
  site.characters.push_back(NamedChoice{"Mira", CharChoice{Share{}, false, true}});
  json_map_put_site(m, site);
  // With no app set the "app" key is missing altogether, whereas an unset updated_at appears as
  // null.
  EXPECT_EQ(dump_compact(m["site"]),
            R"({"characters":[{"levelling":true,"name":"Mira","private":false,"share":{"bags":false,"bank":false,"gold":false}}],)"
            R"("defaults":{"levelling":false,"private":true,"share":{"bags":false,"bank":false,"gold":false}},"rev":3,"updated_at":null})");
  site.app = SiteApp{true};
  // Putting the site again replaces the earlier value under the same key.
  json_map_put_site(m, site);
  EXPECT_EQ(m["site"]["app"], Json::parse(R"({"auto_update": true})"));
}

}  // namespace
}  // namespace kv
