// The control page's state, preview and log reply bodies.
#include <gtest/gtest.h>

#include <string>

#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "settings/log.hpp"
#include "support/app_home.hpp"
#include "ui/replies.hpp"

namespace kv {
namespace {

using testing::AppHomeTest;

// gtest builds a new fixture object for each test, so changes made through state() don't carry
// over to the next one. A test alters settings or status there, has ui_state_json turn the whole
// state into JSON, and compares that with literal text.
class UiReplies : public ::testing::Test, public AppHomeTest {
 protected:
  UiReplies() : channel_(CommandChannel::make()), state_(Settings::defaults(), channel_.first) {}

  AppState& state() { return state_; }

 private:
  // Must stay declared above state_: members are built in declaration order, and state_ is built
  // from channel_.first. Keeping the pair also keeps the receiving end alive as long as the state,
  // though no test reads from it.
  std::pair<CommandChannel::Sender, CommandChannel::Receiver> channel_;
  AppState state_;
};

TEST_F(UiReplies, StateBeforeTheFirstPassOfANeverPairedUser) {
  const Json body = ui_state_json(state());
  // The home path is spliced into the JSON text unescaped, so it must not contain a quote or a
  // backslash, or parsing would fail.
  const Json expected = Json::parse(R"({
    "data_dir": ")" + home().string() + R"(",
    "platform": "macos",
    "settings": {
      "api_base": ")" + std::string(kDefaultApiBase) + R"(",
      "auto_updates": false,
      "autostart": true,
      "client_overrides": {},
      "install_kv_speed": true,
      "install_kv_stats": true,
      "log_archive": "compress",
      "log_retention_days": 14,
      "low_priority": true,
      "paused": false,
      "setup_done": false,
      "share": {"bags": false, "bank": false, "gold": false},
      "site": null,
      "upload_combat_logs": true,
      "wow_roots": []
    },
    "status": {
      "auto_last": null, "auto_next": null, "busy": null, "clients": [], "detail": "",
      "key_id": null, "last_error": null, "last_upload_at": null, "notes": [], "paired": false,
      "phase": "", "queued": 0, "rejected": [], "sent_this_run": 0, "version": "",
      "whoami": null, "wow_running": false
    }
  })");
  // Compares the complete object, so a key that is added, dropped or renamed in the reply fails
  // here until the literal above is changed too.
  EXPECT_EQ(body, expected);
  // Absent, not null: the page treats any value as a notice to show.
  EXPECT_FALSE(body["settings"].contains("auto_update_notice"));
  // The equality above can't see this: JSON numbers compare by value, so a signed 0 equals an
  // unsigned 0. The stored type has to be asked for separately.
  EXPECT_TRUE(body["status"]["queued"].is_number_unsigned());
  EXPECT_TRUE(body["status"]["sent_this_run"].is_number_unsigned());
}

TEST_F(UiReplies, FilledStateWithClientsSiteAndNotice) {
  // The change has to succeed before anything else is worth checking, hence ASSERT. Settings not
  // assigned here keep their defaults and appear as such in the expected text, for example
  // log_retention_days at 14.
  ASSERT_TRUE(state().update_settings([](Settings& s) {
    s.api_base = "http://127.0.0.1:8080";
    s.wow_roots = {"/Games/WoW"};
    s.client_overrides = {{"/Games/WoW/_classic_era_", "ignore"}};
    s.log_archive = LogArchive::Keep;
    s.auto_update_notice = "Korvane 1.5.0 is ready";
    SiteSettings site;
    site.rev = 7;
    site.updated_at = "2026-01-02T03:04:05Z";
    // Only gold is switched on. The expected "private": true and "levelling": false beside it are
    // what an untouched choice holds.
    site.defaults.share.gold = true;
    // The values are positional: the second Share flag comes out as bags, then false is private
    // and true is levelling. This is the reverse of the defaults entry, so mixing up the two
    // entries would show.
    site.characters.push_back(NamedChoice{"Mira", CharChoice{Share{false, true, false}, false, true}});
    site.app = SiteApp{true};
    s.site = site;
  }));
  // last_error and wow_running are left alone and must come out as null and false. The latter
  // holds even though one client row below is running: the reply doesn't derive one from the
  // other.
  state().update_status([](Status& s) {
    s.version = std::string(kAppVersion);
    s.phase = "Uploading";
    s.detail = "2 upload(s) to send";
    s.paired = true;
    // Also positional: false is officer, true is member, and the missing profile address becomes
    // null. The key id here differs from s.key_id below, so that swapping the two fields would
    // fail.
    s.whoami = WhoAmI{"123", "Mira", false, true, std::nullopt, "k1"};
    // The largest 64-bit count must come out as 18446744073709551615. Passing through a signed
    // integer would give -1, and a double would round it.
    s.queued = UINT64_MAX;
    s.sent_this_run = 3;
    s.last_upload_at = "10:42";
    s.rejected = {"first refusal", "second refusal"};
    s.notes = {"a note"};
    // The two flags are running, then ignored. The second row has them the other way round, so
    // exchanging them in the serializer can't go unnoticed.
    ClientRow forever{"_forever_", "/Games/WoW/_forever_", "/Games/WoW", "forever", "build info", true, false, {}};
    forever.addons = {{std::string(kStatsAddon), "1.2.0"}, {std::string(kSpeedAddon), std::nullopt}};
    ClientRow other{"_ptr_", "/Games/WoW/_ptr_", "/Games/WoW", "other", "folder name", false, true, {}};
    other.addons = {{std::string(kStatsAddon), std::nullopt}, {std::string(kSpeedAddon), std::nullopt}};
    s.clients = {forever, other};
    s.busy = "Checking for updates";
    s.key_id = "0123456789abcdef";
    s.auto_next = "in 6 hours";
    s.auto_last = "Up to date";
  });

  const Json body = ui_state_json(state());
  const Json expected_settings = Json::parse(R"({
    "api_base": "http://127.0.0.1:8080",
    "auto_update_notice": "Korvane 1.5.0 is ready",
    "auto_updates": false,
    "autostart": true,
    "client_overrides": {"/Games/WoW/_classic_era_": "ignore"},
    "install_kv_speed": true,
    "install_kv_stats": true,
    "log_archive": "keep",
    "log_retention_days": 14,
    "low_priority": true,
    "paused": false,
    "setup_done": false,
    "share": {"bags": false, "bank": false, "gold": false},
    "site": {
      "app": {"auto_update": true},
      "characters": [{"levelling": true, "name": "Mira", "private": false,
                      "share": {"bags": true, "bank": false, "gold": false}}],
      "defaults": {"levelling": false, "private": true, "share": {"bags": false, "bank": false, "gold": true}},
      "rev": 7,
      "updated_at": "2026-01-02T03:04:05Z"
    },
    "upload_combat_logs": true,
    "wow_roots": ["/Games/WoW"]
  })");
  const Json expected_status = Json::parse(R"({
    "auto_last": "Up to date",
    "auto_next": "in 6 hours",
    "busy": "Checking for updates",
    "clients": [
      {"addons": {"VA-Dodov": null, "VI-Divav": "1.2.0"}, "dir": "/Games/WoW/_forever_",
       "flavor": "forever", "flavor_source": "build info", "folder": "_forever_", "ignored": false,
       "root": "/Games/WoW", "running": true},
      {"addons": {"VA-Dodov": null, "VI-Divav": null}, "dir": "/Games/WoW/_ptr_",
       "flavor": "other", "flavor_source": "folder name", "folder": "_ptr_", "ignored": true,
       "root": "/Games/WoW", "running": false}
    ],
    "detail": "2 upload(s) to send",
    "key_id": "0123456789abcdef",
    "last_error": null,
    "last_upload_at": "10:42",
    "notes": ["a note"],
    "paired": true,
    "phase": "Uploading",
    "queued": 18446744073709551615,
    "rejected": ["first refusal", "second refusal"],
    "sent_this_run": 3,
    "version": ")" + std::string(kAppVersion) + R"(",
    "whoami": {"discord_id": "123", "key_id": "k1", "member": true, "name": "Mira", "officer": false,
               "profile_url": null},
    "wow_running": false
  })");
  EXPECT_EQ(body["settings"], expected_settings);
  EXPECT_EQ(body["status"], expected_status);

  // Sorted at every depth, whatever order the fields were put in.
  EXPECT_TRUE(dump_compact(body).starts_with(R"({"data_dir":)"));
  EXPECT_TRUE(dump_compact(body["status"]).starts_with(R"({"auto_last":)"));
  // Here insertion order and sorted order differ: VI-Divav was put in first, yet VA-Dodov leads
  // because A sorts before I. Only the written text can show this, since object equality ignores
  // key order.
  EXPECT_TRUE(dump_compact(body["status"]["clients"][0]).starts_with(R"({"addons":{"VA-Dodov":null,"VI-Divav":)"));
}

// The addon map is empty here, unlike the rows above that list both addons with or without a
// version. Both names must still appear, each with null.
TEST_F(UiReplies, ClientRowWithoutAddonEntriesStillNamesBoth) {
  Json status = Json::object();
  serialize_client_rows(status, {ClientRow{"_anniversary_", "/d", "/r", "other", "unknown", false, false, {}}});
  EXPECT_EQ(status["clients"][0]["addons"], Json::parse(R"({"VA-Dodov": null, "VI-Divav": null})"));
}

// Does without the fixture because the home path itself has to hold a bad byte. The fake platform
// is declared before the scope that installs it, so it is destroyed after that scope ends.
TEST(UiRepliesUtf8, InvalidBytesInTextsAndPathsAreReplacedWhenWritten) {
  testing::TempDir dir;
  testing::FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  fake.set_env("KV_HOME", dir.path().string() + "/home\xff");
  auto [tx, rx] = CommandChannel::make();
  Settings settings = Settings::defaults();
  settings.wow_roots = {"/Games/\xfe\xfe"};
  AppState state(settings, tx);
  state.update_status([](Status& s) {
    // \xc3 announces a two-byte character, but "(" can't be its second byte. Only the first byte
    // may be replaced; the bracket has to survive.
    s.last_error = "cannot read \xc3(";
    s.clients.push_back(ClientRow{"_forever_", "/Games/\xff/_forever_", "/Games/\xff", "forever", "", false, false, {}});
  });

  std::string text;
  // By default the JSON library throws when it writes invalid UTF-8, so one odd folder name would
  // cost the page its whole reply. The checks below read the parsed text, not the Json value,
  // because the replacement happens during writing.
  ASSERT_NO_THROW(text = dump_compact(ui_state_json(state)));
  const Json back = Json::parse(text);
  EXPECT_EQ(back["data_dir"], dir.path().string() + "/home\xef\xbf\xbd");
  // ef bf bd is the replacement character U+FFFD in UTF-8. Each bad byte gets its own, so two
  // bytes give two characters.
  EXPECT_EQ(back["settings"]["wow_roots"][0], "/Games/\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(back["status"]["last_error"], "cannot read \xef\xbf\xbd(");
  EXPECT_EQ(back["status"]["clients"][0]["dir"], "/Games/\xef\xbf\xbd/_forever_");
}

TEST_F(UiReplies, LogReplyShowsTheLast300LinesOldestFirst) {
  for (int i = 1; i <= 301; ++i) log_line(kInfo, "line " + std::to_string(i));
  const Json body = log_reply_json();
  ASSERT_EQ(body.size(), 1u);
  const Json& lines = body.at("lines");
  ASSERT_EQ(lines.size(), kLogRingLines);
  const auto first = lines.front().get<std::string>();
  const auto last = lines.back().get<std::string>();
  EXPECT_TRUE(first.ends_with(" INFO  line 2")) << first;
  EXPECT_TRUE(last.ends_with(" INFO  line 301")) << last;
  // The ring holds the line exactly as app.log does, without its line end.
  EXPECT_EQ(last, log_lines().back());
}

TEST(UiRepliesPreview, QueueRowsBecomeItemsInOrderAfterThoseAlreadyThere) {
  // A default Json is null, so the call has to turn it into an array even when there are no rows
  // to add.
  Json items;
  append_outbox_preview_items({}, items);
  EXPECT_EQ(items, Json::array());  // nothing queued: an empty list, not null

  items = Json::array({Json{{"state", "now"}}});
  std::vector<PreviewItem> rows;
  rows.push_back({"queued", "00000000000000000001_character_aa.json.gz", Json{{"kind", "character"}, {"v", 1}}});
  rows.push_back({"rejected", "00000000000000000002_session_bb.json.gz", Json{{"kind", "session"}, {"v", 1}}});
  append_outbox_preview_items(std::move(rows), items);
  // Comparing text pins the item order, the sorted keys and the envelope being nested as an
  // object, not as a quoted string. The entry already present stays first and unchanged.
  EXPECT_EQ(dump_compact(items),
            R"([{"state":"now"},)"
            R"({"envelope":{"kind":"character","v":1},"file":"00000000000000000001_character_aa.json.gz","state":"queued"},)"
            R"({"envelope":{"kind":"session","v":1},"file":"00000000000000000002_session_bb.json.gz","state":"rejected"}])");
}

}  // namespace
}  // namespace kv
