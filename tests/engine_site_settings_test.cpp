// The site settings fetched from the test service and applied: the texts for the user, what is
// saved and logged, the automatic-update switch and the confirmation of the revision.
#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "support/engine_fixture.hpp"

namespace kv {
namespace {

using testing::EngineFixture;
using testing::Reply;

// The texts below are written as the user reads them, with {host} for the service's host.
std::string host(std::string text) {
  // Each round searches from the beginning and replaces the 6 characters of "{host}", so a text
  // may hold it several times. The loop ends because the host put in does not contain "{host}"
  // itself.
  for (std::size_t at; (at = text.find("{host}")) != std::string::npos;) text.replace(at, 6, kServiceHost);
  return text;
}

// Also the answer when a higher revision was saved: the text speaks of the choices and the switch,
// not of the revision number.
const std::string kNothingChanged = "Your settings from {host} are in place. Nothing needed changing on this PC.";
// kOn and kOff are paragraphs of the text that apply_site_settings returns. The two notices below
// are kept in the settings as auto_update_notice, apart from that text.
const std::string kOn =
    "Automatic updates are on: the app checks {host} when it starts and every 6 hours, and installs new versions "
    "without asking (addons wait until WoW is closed).";
const std::string kOff = "Automatic updates are off: new versions install when you press Update on {host}/downloads.";
const std::string kNoticeOn =
    "Automatic updates were switched ON by your account's settings on {host}. The app now installs new versions of "
    "itself and the addons without asking (addons wait until WoW is closed). If you didn't choose this, switch it "
    "off in Settings or on {host}/me/app.";
const std::string kNoticeOff =
    "Automatic updates were switched off by your account's settings on {host}. New versions now wait until you "
    "press Update on {host}/downloads.";

SiteSettings site_from(const Json& v) {
  auto s = SiteSettings::from_value(v);
  // gtest evaluates the streamed part when the check fails, so error() is not called on a good
  // result. A bad one is reported and the test goes on with empty site settings.
  EXPECT_TRUE(s) << s.error();
  return s ? *s : SiteSettings{};
}

// A case calls begin(), tells the service how to reply, runs apply_site_settings and compares
// settings, file, queue, log and requests. Replies given with script() must come after begin(),
// which clears them; those given with set_site_settings() outlast it.
class SiteSettingsStep : public ::testing::Test, public EngineFixture {
 protected:
  // A fresh context on settings holding `old` as the stored site settings; the local sharing
  // choice shows gold, which must never count as the choice before the first fetch.
  void begin(const std::optional<Json>& old, bool auto_updates = false) {
    Settings s = settings();
    s.share.gold = true;
    s.auto_updates = auto_updates;
    if (old) s.site = site_from(*old);
    // No settings.json is left from an earlier case, so one found later means that this case
    // saved.
    std::filesystem::remove_all(dir.path() / "settings.json");
    start(s);
    // Known starting values: an entry that a change of the site settings must clear, a state that
    // is not dirty, and a check 5000 s away that shows whether its time was moved.
    ctx->state.sv_mtimes["earlier.lua"] = 1;
    ctx->state_dirty = false;
    ctx->next_update_check_at = clock + 5000;
    service.clear_requests();
    service.clear_scripts();
    // Taken last, so the lines logged by start() do not count as new.
    log_mark = log_lines().size();
  }
  std::vector<std::string> new_log_lines() const {
    auto lines = log_lines();
    // The mark is capped at the number of lines, so a log shorter than at begin() gives an empty
    // list instead of an iterator past the end.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(log_mark, lines.size())));
    // The cut is capped as well, since substr throws when it starts beyond the end of a line.
    for (auto& l : lines) l = l.substr(std::min<std::size_t>(20, l.size()));  // without the time stamp
    return lines;
  }
  bool settings_changed_sent() {
    EngineCommand c;
    // Takes commands off the queue until a SettingsChanged turns up or none is left. Commands
    // passed over are lost, and a second call answers for what remains.
    while (ctx->commands.try_recv(c) == CommandChannel::RecvStatus::Value)
      if (c.kind == EngineCommand::Kind::SettingsChanged) return true;
    return false;
  }
  std::size_t log_mark = 0;
};

// The expected log lines drive most of the other checks: whether anything was saved and whether
// the site settings were replaced are both worked out from them, so a new case needs its exact
// lines.
TEST_F(SiteSettingsStep, TextsSavesLogLinesAndConfirmation) {
  store_upload_key();
  const Json mira_gold = Json::parse(R"({"rev": 5, "characters": [{"name": "Mira", "share": {"gold": true}}]})");
  struct Case {
    const char* what;
    std::optional<Json> old;
    bool auto_updates;
    Json reply;
    std::string text;
    std::vector<std::string> info;  // every line logged, in order; any line means a save
  } cases[] = {
      {"first fetch, empty list, no app block", std::nullopt, false, Json::parse(R"({"rev": 4, "characters": []})"),
       kNothingChanged, {"site settings rev 4 applied"}},
      {"first fetch, a character with gold and levelling", std::nullopt, false,
       Json::parse(R"({"rev": 5, "characters": [{"name": "Mira", "share": {"gold": true}, "levelling": true}]})"),
       "Settings from {host} applied.\n\nMira: shows gold to the guild, joins the levelling leaderboard.\n\n"
       "The app sends your characters again to match.",
       {"site settings rev 5 applied"}},
      {"unchanged content", mira_gold, false, mira_gold, kNothingChanged, {}},
      {"only a higher rev", mira_gold,
       false, Json::parse(R"({"rev": 6, "characters": [{"name": "Mira", "share": {"gold": true}}]})"),
       kNothingChanged, {"site settings rev 6 applied"}},
      {"a name differing only in case", Json::parse(R"({"rev": 2, "characters": [{"name": "mira"}]})"), false,
       Json::parse(R"({"rev": 2, "characters": [{"name": "Mira"}]})"), kNothingChanged,
       {"site settings rev 2 applied"}},
      {"every phrase, lines in the new list's order", Json::parse(R"({"rev": 1, "defaults": {"share": {"gold": true}},
         "characters": [{"name": "Ann", "share": {"gold": true, "bags": true, "bank": true}},
                        {"name": "Bo", "private": false, "levelling": true}, {"name": "Cy"},
                        {"name": "Zed", "share": {"gold": true}}]})"),
       false, Json::parse(R"({"rev": 2, "defaults": {"share": {"gold": true}},
         "characters": [{"name": " Cy ", "share": {"bags": true}}, {"name": "Ann", "private": false, "levelling": true},
                        {"name": "Bo"}, {"name": "Dee", "share": {"gold": true}}]})"),
       "Settings from {host} applied.\n\n"
       " Cy : shows bags to the guild.\n"
       "Ann: stops showing gold, stops showing bags, stops showing bank, stops sending your private inventory, "
       "joins the levelling leaderboard.\n"
       "Bo: sends your private inventory (locked, only you can read it), leaves the levelling leaderboard.\n\n"
       "The app sends your characters again to match.",
       {"site settings rev 2 applied"}},
      {"the site switching automatic updates on", Json::parse(R"({"rev": 3, "characters": []})"), false,
       Json::parse(R"({"rev": 3, "characters": [], "app": {"auto_update": true}})"),
       "Settings from {host} applied.\n\n" + kOn,
       {"site settings rev 3 applied", "automatic updates on (from {host})"}},
      {"the site switching them off along with a change", Json::parse(R"({"rev": 3, "characters": [{"name": "Mira"}],
         "app": {"auto_update": true}})"),
       true, Json::parse(R"({"rev": 4, "characters": [{"name": "Mira", "share": {"bank": true}}],
         "app": {"auto_update": false}})"),
       "Settings from {host} applied.\n\nMira: shows bank to the guild.\n\n"
       "The app sends your characters again to match.\n\n" + kOff,
       {"site settings rev 4 applied", "automatic updates off (from {host})"}},
      {"same site settings, the local choice differing", Json::parse(R"({"rev": 3, "app": {"auto_update": true}})"),
       false, Json::parse(R"({"rev": 3, "app": {"auto_update": true}})"), "Settings from {host} applied.\n\n" + kOn,
       {"automatic updates on (from {host})"}},
      {"an app block that agrees", std::nullopt, true, Json::parse(R"({"rev": 1, "app": {"auto_update": true}})"),
       kNothingChanged, {"site settings rev 1 applied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    begin(c.old, c.auto_updates);
    service.set_site_settings(c.reply);
    // Parsed from the same reply the service sends, so the stored settings can be compared as a
    // whole.
    const SiteSettings fetched = site_from(c.reply);

    const auto result = apply_site_settings(*ctx);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, host(c.text));

    std::vector<std::string> info;
    for (const auto& l : c.info) info.push_back("INFO  " + host(l));
    EXPECT_EQ(new_log_lines(), info);

    const bool saved = !c.info.empty();
    // A save may come from the switch alone. Where the site settings are the same and the local
    // choice differs, the first line is "automatic updates on", so saved is true and this is
    // false: the file is written but the stored site settings stay.
    const bool site_changed = saved && c.info[0].starts_with("site settings rev");
    const Settings now = app->settings_snapshot();
    // The fetched settings if they were applied, else those the case began with, else none when
    // there was no earlier fetch.
    EXPECT_EQ(now.site, site_changed ? fetched : c.old ? site_from(*c.old) : std::optional<SiteSettings>{});
    EXPECT_EQ(settings_changed_sent(), saved);
    EXPECT_EQ(std::filesystem::exists(dir.path() / "settings.json"), saved);
    if (saved) {
      // Read back from disk, to show that the file and the shared copy agree.
      EXPECT_EQ(load_settings(), now) << "settings.json holds what is shared";
    }
    // The entry from begin() goes when the site settings change, even by their revision alone, and
    // stays when just the switch moved.
    EXPECT_EQ(ctx->state.sv_mtimes.empty(), site_changed);
    EXPECT_EQ(ctx->state_dirty, site_changed);

    // Measured against the local choice, not the site's earlier one. An app block that says true
    // on a PC where updates are already on switches nothing and leaves no notice.
    const bool switched = fetched.app && fetched.app->auto_update != c.auto_updates;
    EXPECT_EQ(now.auto_updates, fetched.app ? fetched.app->auto_update : c.auto_updates);
    EXPECT_EQ(now.auto_update_notice,
              switched ? std::optional(host(fetched.app->auto_update ? kNoticeOn : kNoticeOff)) : std::nullopt);
    // Switching on brings the check forward from 5000 s to 120 s. Switching off, or no switch,
    // leaves it where begin() put it.
    EXPECT_EQ(ctx->next_update_check_at, switched && fetched.app->auto_update ? clock + 120 : clock + 5000);

    const auto confirms = service.requests_to("/api/upload/settings/applied");
    ASSERT_EQ(confirms.size(), 1u) << "confirmed also when nothing changed";
    EXPECT_EQ(confirms[0].method, "POST");
    // The doubled braces are fmt's way of writing single ones: revision 4 gives {"rev":4}.
    EXPECT_EQ(confirms[0].body, fmt::format(R"({{"rev":{}}})", fetched.rev));
    EXPECT_EQ(confirms[0].header("Content-Type"), "application/json");
    EXPECT_EQ(confirms[0].header("Authorization"), fmt::format("Bearer {}", testing::kTestUploadKey));
    EXPECT_EQ(service.applied_site_settings_rev(), fetched.rev);
    EXPECT_EQ(service.count("GET", "/api/upload/settings"), 1u);
  }
}

TEST_F(SiteSettingsStep, SwitchedOnTheCheckComesNoLaterThanTwoMinutes) {
  store_upload_key();
  service.set_site_settings(Json::parse(R"({"rev": 1, "app": {"auto_update": true}})"));
  begin(std::nullopt);
  // The new time is the earlier of the present one and 120 s from now: 30 stays 30, and the 21600
  // set below becomes 120.
  ctx->next_update_check_at = clock + 30;
  ASSERT_TRUE(apply_site_settings(*ctx));
  EXPECT_EQ(ctx->next_update_check_at, clock + 30) << "an earlier check stays";
  // An earlier notice is replaced.
  ASSERT_TRUE(app->update_settings([](Settings& s) {
    // The site's reply stays the same, so turning the local choice off again is what makes the
    // second call switch it on once more.
    s.auto_updates = false;
    s.auto_update_notice = "an earlier notice";
  }));
  ctx->next_update_check_at = clock + 21600;
  ASSERT_TRUE(apply_site_settings(*ctx));
  EXPECT_EQ(ctx->next_update_check_at, clock + 120);
  EXPECT_EQ(app->settings_snapshot().auto_update_notice, host(kNoticeOn));
}

TEST_F(SiteSettingsStep, FailuresChangeNothingAndConfirmNothing) {
  store_upload_key();
  // host() runs before fmt, which would otherwise take {host} for a field of its own. The {} is
  // left for the reason that each case fills in.
  const std::string fetch_failed = host("Couldn't fetch your settings from {host} ({}). Try Apply again in a minute.");
  // Handed to fmt as part of an argument and not as the format. A 200 whose body is not JSON ends
  // in the same words as one holding null, because it is read as null.
  const std::string bad_shape = "refused 200 bad_settings: the site's settings have an unexpected shape: ";
  struct Case {
    const char* what;
    Reply reply;
    std::string text;  // a prefix where the transport's own words follow
    bool prefix_only = false;
  } cases[] = {
      {"401", Reply::error(401, "revoked", "key revoked"),
       "The site didn't accept this PC's upload key. Pair again from {host}/me/app."},
      {"503", Reply::error(503, "", "maintenance"),
       fmt::format(fmt::runtime(fetch_failed), "busy 503, retry in 300s: maintenance")},
      {"404", Reply::empty(404), fmt::format(fmt::runtime(fetch_failed), "refused 404 http_404: ")},
      {"200 with null", Reply::json(200, nullptr),
       fmt::format(fmt::runtime(fetch_failed), bad_shape + "invalid type: null, expected struct SiteSettings")},
      {"200 not JSON", Reply::text(200, "<html>busy</html>", "text/html"),
       fmt::format(fmt::runtime(fetch_failed), bad_shape + "invalid type: null, expected struct SiteSettings")},
      {"200 with a text", Reply::json(200, "settings"),
       fmt::format(fmt::runtime(fetch_failed),
                   bad_shape + "invalid type: string \"settings\", expected struct SiteSettings")},
      {"200 with a wrong value inside", Reply::json(200, Json::parse(R"({"characters": [{"name": "Mira",
         "levelling": "yes"}]})")),
       fmt::format(fmt::runtime(fetch_failed), bad_shape + "invalid type: string \"yes\", expected a boolean")},
      {"no reply", Reply::dropped(), "Couldn't fetch your settings from {host} (can't reach {host} (", true},
  };
  // Stored before the fetch in every case, so a failure that wiped or replaced the site settings
  // would show.
  const Json old = Json::parse(R"({"rev": 2, "characters": [{"name": "Mira"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    begin(old);
    // After begin(), which clears scripted replies.
    service.script("GET", "/api/upload/settings", c.reply);
    const auto result = apply_site_settings(*ctx);
    ASSERT_FALSE(result);
    if (c.prefix_only)
      EXPECT_TRUE(result.error().starts_with(host(c.text))) << result.error();
    else
      EXPECT_EQ(result.error(), host(c.text));
    EXPECT_EQ(app->settings_snapshot().site, site_from(old));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
    EXPECT_FALSE(settings_changed_sent());
    // The entry from begin() is still there.
    EXPECT_EQ(ctx->state.sv_mtimes.size(), 1u);
    EXPECT_FALSE(ctx->state_dirty);
    EXPECT_EQ(service.count("POST", "/api/upload/settings/applied"), 0u);
    // apply_site_settings hands its failure back without logging it; the line in the log comes
    // from its caller.
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{});
  }
}

TEST_F(SiteSettingsStep, NotPairedAsksNothing) {
  // No key is stored before this, so the context starts unpaired.
  begin(std::nullopt);
  const auto result = apply_site_settings(*ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            host("This PC isn't paired yet. Pair it from {host}/me/app first, then press Apply again."));
  EXPECT_TRUE(service.requests().empty());
  // The engine's caller does nothing at all without a key.
  sync_site_settings(*ctx);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{});
}

TEST_F(SiteSettingsStep, ConfirmationRepliesAndAFailedSave) {
  store_upload_key();
  struct Case {
    const char* what;
    Reply reply;
    std::string warn;  // a prefix; empty: none
  } cases[] = {
      {"201", Reply::empty(201), ""},
      {"204", Reply::empty(204), ""},
      {"500", Reply::empty(500), "WARN  could not confirm settings rev 4: busy 500, retry in 300s: "},
      {"202", Reply::empty(202), "WARN  could not confirm settings rev 4: refused 202 http_202: "},
      {"no reply", Reply::dropped(), host("WARN  could not confirm settings rev 4: can't reach {host} (")},
  };
  // The same revision as the stored one, so nothing is applied or logged and the one difference
  // between the cases is the reply to the confirmation.
  service.set_site_settings(Json::parse(R"({"rev": 4})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    begin(Json::parse(R"({"rev": 4})"));
    service.script("POST", "/api/upload/settings/applied", c.reply);
    const auto result = apply_site_settings(*ctx);
    // A confirmation that fails is a warning in the log and does not turn the result into an
    // error.
    ASSERT_TRUE(result) << "the user still gets the text";
    EXPECT_EQ(*result, host(kNothingChanged));
    const auto lines = new_log_lines();
    // 201 and 204 count as confirmed. 202 does not, although it is a 2xx status, and is logged as
    // refused.
    if (c.warn.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.warn)) << lines[0];
    }
  }

  // A save that fails: its error text, no confirmation; the engine's own changes stand.
  begin(std::nullopt);
  service.set_site_settings(Json::parse(R"({"rev": 7, "app": {"auto_update": true}})"));
  // A directory with something in it stands where the file belongs, so the write cannot put the
  // file there.
  std::filesystem::create_directories(dir.path() / "settings.json" / "in-the-way");
  const auto result = apply_site_settings(*ctx);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // Writing once more fails for the same reason, which gives the text to compare with without
  // spelling out the system's own words.
  const auto written = write_settings_file(app->settings_snapshot());
  ASSERT_FALSE(written);
  EXPECT_EQ(result.error(), written.error());
  EXPECT_EQ(service.count("POST", "/api/upload/settings/applied"), 0u);
  EXPECT_FALSE(app->settings_snapshot().site) << "the shared copy is replaced only by a save";
  // The entries are cleared, the state marked dirty and the check moved to 120 s although the save
  // failed. These changes to the context are not rolled back, while the shared settings keep their
  // old value.
  EXPECT_TRUE(ctx->state.sv_mtimes.empty());
  EXPECT_TRUE(ctx->state_dirty);
  EXPECT_EQ(ctx->next_update_check_at, clock + 120);
  // Both lines are logged even though the save fails, so "applied" in the log does not prove that
  // settings.json was written.
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{"INFO  site settings rev 7 applied", host("INFO  automatic updates on (from {host})")}));
}

TEST_F(SiteSettingsStep, TheCommandAndTheEngineStartApplyThem) {
  store_upload_key();
  begin(std::nullopt);
  service.set_site_settings(Json::parse(R"({"rev": 9, "characters": [{"name": "Mira", "levelling": true}]})"));
  EXPECT_TRUE(handle_engine_command(*ctx, EngineCommand::of(EngineCommand::Kind::SyncSiteSettings)));
  ASSERT_TRUE(app->settings_snapshot().site);
  EXPECT_EQ(app->settings_snapshot().site->rev, 9);
  // The site's entry gives the name alone; the lookup by name and realm still finds it.
  EXPECT_TRUE(app->settings_snapshot().char_choice_for("Mira-Stonehold").levelling);
  EXPECT_EQ(service.applied_site_settings_rev(), 9);

  // A failure reaches the log through the caller, at INFO.
  service.script("GET", "/api/upload/settings", Reply::error(401, "revoked", ""));
  // The return value is left out here, as the failure shows in the log and not in what the handler
  // returns.
  handle_engine_command(*ctx, EngineCommand::of(EngineCommand::Kind::SyncSiteSettings));
  EXPECT_EQ(log_count(host("INFO  settings: The site didn't accept this PC's upload key. Pair again from "
                           "{host}/me/app.")),
            1u);

  // At start, before the first pass.
  service.clear_scripts();
  // Set once the scripted 401 has been cleared, which would otherwise answer the fetch at the
  // start too.
  service.set_site_settings(Json::parse(R"({"rev": 10})"));
  // Queued before the engine runs. Revision 10 is applied all the same, which shows that the fetch
  // comes before the Quit is acted on.
  sender->send(EngineCommand::of(EngineCommand::Kind::Quit));
  run_engine(*ctx);
  EXPECT_EQ(app->settings_snapshot().site->rev, 10);
  EXPECT_EQ(service.applied_site_settings_rev(), 10);
}

}  // namespace
}  // namespace kv
