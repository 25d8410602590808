// The control API's routes, called as the request gate calls them: a real app home, secrets in
// the fake keychain, the test service on 127.0.0.1 and the engine's channel drained by the test.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/pairing.hpp"
#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "crypto/private_key.hpp"
#include "install/install.hpp"
#include "outbox/outbox.hpp"
#include "settings/settings.hpp"
#include "support/app_home.hpp"
#include "support/test_service.hpp"
#include "ui/control_server.hpp"
#include "ui/replies.hpp"
#include "ui/routes.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Kind = EngineCommand::Kind;
using testing::Reply;
using testing::TempDir;
using testing::TestService;

// KV_TEST_FIXTURES_DIR has to be defined by the build as a quoted string literal, because it is
// joined to the rest of the path by the compiler, not by an operator.
const std::string kStatsFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";
const std::string kUploadKey(testing::kTestUploadKey);

// A small stats table with one character, for installations whose files must not be read.
std::string one_character_db(const std::string& name) {
  // In a fmt string a doubled brace prints one brace, and {0} may be used again and again. For the
  // name Classic the character key becomes Classic-Realm and the inner name is Classic, so a file
  // that was read by mistake shows up as a subject of its own.
  return fmt::format(R"(KorvaneDB = {{
  ["schema"] = 2,
  ["chars"] = {{ ["{0}-Realm"] = {{ ["name"] = "{0}", ["realm"] = "Realm", ["level"] = 60, ["class"] = "MAGE" }} }},
}}
)",
                     name);
}

// Stands for the status after a successful pairing. Passing nullopt gives an account without a
// profile link, which is a different case from having no WhoAmI at all.
WhoAmI thrall(std::optional<std::string> profile_url) {
  WhoAmI w;
  w.discord_id = "42";
  w.name = "Thrall";
  w.profile_url = std::move(profile_url);
  return w;
}

// Collects the keys in the order the object is walked. Callers compare whole vectors, so the order
// counts as well as the names; the expected lists in these tests are written alphabetically, as in
// data_dir, platform, settings, status. An extra key in a reply fails the test as surely as a
// missing one.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The fixture calls the routes directly, without a socket to the control server. Effects are
// looked for in four places: the reply, the app's settings or settings.json, the fake keychain,
// and the commands waiting in the channel. No engine runs here, so a command stays in the channel
// until a test drains it.
class ControlRoutesTest : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  ControlRoutesTest() {
    // Only the game folders a test makes are found, whatever this machine holds.
    fake.places.system_applications = home() / "no-applications";
    fake.places.launcher_product_db = home() / "no-product.db";
  }
  // Runs after each test built on this fixture, PreviewTest included, so a new test gets the log
  // check without asking for it.
  void TearDown() override {
    // No route writes a secret into the log.
    for (const auto& line : log_lines()) {
      // The first four characters are left out of the search, so a log line that holds the key
      // with its beginning cut off or masked is caught too.
      EXPECT_EQ(line.find(kUploadKey.substr(4)), std::string::npos) << line;
      EXPECT_EQ(line.find(kRecoveryCodePrefix), std::string::npos) << line;
    }
  }

  // Leaving out the body passes JSON null, the same thing the tests use for a request without one.
  // The result holds either the reply object or the text of the refusal.
  RouteResult route(std::string_view method, std::string_view path, const Json& body = nullptr) {
    return route_api_request(method, path, body, app);
  }
  // A body as the control server hands it over.
  RouteResult post(std::string_view path, std::string_view body_text) {
    // Use this instead of route when the exact text matters: an empty body, or numbers such as 7.0
    // and 1e2 whose spelling decides how they parse.
    return route("POST", path, body_json_or_null(body_text));
  }
  // Empties the channel without blocking and returns the commands oldest first. Reading is
  // destructive: a second call right after the first gives an empty list, so each check covers
  // just what was sent since the previous drain.
  std::vector<EngineCommand> commands() {
    std::vector<EngineCommand> out;
    EngineCommand c;
    while (channel.second.try_recv(c) == CommandChannel::RecvStatus::Value) out.push_back(c);
    return out;
  }
  // Also drains the channel, and drops what the commands carry. A test that needs more than the
  // kinds, such as the links of forwarded starts, has to call commands() instead, and not after
  // this one.
  std::vector<Kind> sent() {
    std::vector<Kind> kinds;
    for (const EngineCommand& c : commands()) kinds.push_back(c.kind);
    return kinds;
  }
  // Stores the settings and forgets the command that saving sends.
  void use_settings(const Settings& s) {
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper only;
    // the calling test goes on.
    ASSERT_TRUE(app.save_settings(s));
    (void)sent();
  }
  // Defaults with the base address pointed at the local test service. Tests that pair or change
  // automatic updates must start from these, otherwise the route would address the default site
  // and the request counts on the service would stay at zero.
  Settings service_settings() const {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    return s;
  }
  // Looks straight into the fake keychain's map under the bundle id and item name, past the app's
  // own lookup. That lets a test see what is stored even while the fake is set to report errors.
  std::optional<std::string> secret(std::string_view name) {
    auto it = fake.keychain.find({std::string(kBundleId), std::string(name)});
    if (it == fake.keychain.end()) return std::nullopt;
    return it->second;
  }
  // Empty in two cases: no such item is stored, or its text does not parse as a key. A test that
  // expects a key therefore also checks that the stored text can be read back.
  std::optional<PrivateKey> stored_private_key() {
    auto text = secret(kPrivateKeyItem);
    return text ? private_key_from_text(*text) : std::nullopt;
  }
  // Puts the key in place without the pair route, so no whoami request is made and no KeyChanged
  // command has to be drained first.
  void store_upload_key() { fake.keychain[{std::string(kBundleId), std::string(kUploadKeyItem)}] = kUploadKey; }
  // The raw bytes of the file, not the parsed settings. Comparing them before and after a refused
  // change shows that the file was not altered.
  std::string settings_file() const { return TempDir::read(home() / "settings.json"); }

  TestService service;
  // Members are initialised in the order they are declared: the channel must stand before
  // shared_app, which takes its sending end, and shared_app before the reference app that is bound
  // to it.
  std::pair<CommandChannel::Sender, CommandChannel::Receiver> channel = CommandChannel::make();
  // Shared, as the control server holds it: the uninstall route's thread takes a reference.
  std::shared_ptr<AppState> shared_app = std::make_shared<AppState>(Settings::defaults(), channel.first);
  // A plain reference, so using it does not raise the count of shared_app. With no uninstall
  // thread alive the count is exactly 1, and the uninstall tests rely on that.
  AppState& app = *shared_app;
};

// ---- dispatch -----------------------------------------------------------------------------------

TEST_F(ControlRoutesTest, EveryRouteOfTheTableAnswers) {
  service.set_whoami(Json{{"discord_id", "42"}, {"name", "Thrall"}});
  use_settings(service_settings());
  // Made before the table because two parts of one row need it: the code that is sent and the key
  // id in the exact reply.
  const PrivateKey restored = generate_private_key();
  const std::vector<std::string> state_keys = {"data_dir", "platform", "settings", "status"};
  const struct {
    std::string method, path;
    Json body;
    // The reply's keys, and its exact text where it is fixed.
    std::vector<std::string> keys;
    // Left empty where the values differ from run to run or are too long to spell out, as with the
    // log, the state and a newly made key. Such rows are checked by their keys alone.
    std::string exact;
    // The exact commands in order, not merely a subset. An empty list means that the route must
    // send the engine nothing, which holds for the reading routes, and also for open, forward
    // without links, and uninstall.
    std::vector<Kind> commands;
  } cases[] = {
      {"GET", "/api/log", nullptr, {"lines"}, "", {}},
      {"GET", "/api/state", nullptr, state_keys, "", {}},
      {"GET", "/api/preview", nullptr, {"items"}, R"({"items":[]})", {}},
      {"GET", "/api/recovery", nullptr, {"code", "key_id"}, "", {}},
      {"POST", "/api/pair", Json{{"key", kUploadKey}}, {"name", "paired"}, R"({"name":"Thrall","paired":true})",
       {Kind::KeyChanged, Kind::UploadNow}},
      {"POST", "/api/open", Json{{"which", "data"}}, {"ok"}, R"({"ok":true})", {}},
      // Before the quit: a quitting app takes no forward.
      {"POST", "/api/forward", nullptr, {"ok"}, R"({"ok":true})", {}},
      {"POST", "/api/quit", nullptr, {"ok"}, R"({"ok":true})", {Kind::Quit}},
      {"POST", "/api/unpair", nullptr, {"paired"}, R"({"paired":false})", {Kind::KeyChanged}},
      {"POST", "/api/rescan", Json::array(), {"ok"}, R"({"ok":true})", {Kind::Rescan}},
      {"POST", "/api/settings", nullptr, state_keys, "", {Kind::SettingsChanged}},
      {"POST", "/api/recovery", Json{{"code", encode_recovery_code(restored)}}, {"key_id"},
       fmt::format(R"({{"key_id":"{}"}})", key_id_of(restored)), {Kind::UploadNow}},
      {"POST", "/api/uninstall", nullptr, {"ok"}, R"({"ok":true})", {}},
      {"POST", "/api/upload-now", nullptr, {"ok"}, R"({"ok":true})", {Kind::UploadNow}},
      {"POST", "/api/check-updates", nullptr, {"ok"}, R"({"ok":true})", {Kind::CheckUpdates}},
      {"POST", "/api/dismiss-notice", nullptr, state_keys, "", {Kind::SettingsChanged}},
      {"POST", "/api/new-private-key", nullptr, {"key_id"}, "", {Kind::UploadNow}},
  };
  // Pins the number of rows. A new route needs a row of its own and a new number here.
  EXPECT_EQ(std::size(cases), 17u);
  // The uninstall's first question is shown, and answered No.
  fake.run_answers[fake.places.osascript.string()] = platform::ChildResult{0, "button returned:No\n", "", false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = route(c.method, c.path, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(keys_of(*r), c.keys);
    if (!c.exact.empty()) {
      EXPECT_EQ(dump_compact(*r), c.exact);
    }
    // Draining here also keeps one row's commands out of the next row's check.
    EXPECT_EQ(sent(), c.commands);
    if (c.path == "/api/uninstall") {
      // Its thread asked the first question, answered No, and let go of the app.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The question is asked on another thread, which holds a reference to the app, so the count
      // stays above 1 until that thread is done. The loop looks every 10 ms and gives up after 10
      // seconds; a thread that hangs then fails the next expectation instead of blocking the run.
      while (shared_app.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(shared_app.use_count(), 1);
      EXPECT_FALSE(app.uninstalling.load());
      EXPECT_TRUE(std::any_of(fake.run_calls.begin(), fake.run_calls.end(), [](const auto& call) {
        // The size is compared first, which keeps index 8 within the call's arguments. Calls of
        // another length are skipped, since run_calls may hold more than the question.
        return call.size() == 10 && call[8] == kUninstallQuestion;
      }));
    }
  }
  // The flag was set by the quit row and is still set after the rows that follow. Those rows also
  // show that the other routes go on answering once a quit has been asked for.
  EXPECT_TRUE(app.quit.load());
}

// Where no dialog can be shown the uninstall would ask nothing and remove nothing: the route says
// so and names the way without questions, logs it, and starts no uninstall.
TEST_F(ControlRoutesTest, UninstallWhereNoQuestionCanBeShownSaysSoAndStartsNothing) {
  // Unlike the dispatch test, this one puts no answer for osascript into run_answers.
  auto r = route("POST", "/api/uninstall", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUninstallWithoutQuestionsText);
  EXPECT_NE(r.error().find("korvane --uninstall --quiet"), std::string::npos);
  EXPECT_TRUE(fake.run_calls.empty());
  // Checked at once, with no waiting: the refusal has to be decided before a thread is started or
  // a reference taken.
  EXPECT_EQ(shared_app.use_count(), 1);
  EXPECT_FALSE(app.uninstalling.load());
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The double space belongs to the log format being matched. Only the end of the line is
  // compared, so whatever the log puts before the level does not matter. The warning must also be
  // the last line written.
  EXPECT_TRUE(lines.back().ends_with(fmt::format(" WARN  {}", kUninstallWithoutQuestionsText))) << lines.back();
}

TEST_F(ControlRoutesTest, NoRouteNamesMethodAndPathAsTheyCame) {
  // Method and path are matched as whole strings, upper and lower case included. So get is not
  // GET, /api/Settings is not /api/settings, a trailing slash makes another path, and a query
  // string is not cut off before the lookup.
  const struct {
    std::string method, path;
  } cases[] = {{"PUT", "/api/state"},   {"GET", "/api/pair"},       {"GET", "/api/rescan"},
               {"POST", "/api/state"},  {"POST", "/api/log"},       {"POST", "/api/preview"},
               {"GET", "/api/uninstall"}, {"get", "/api/state"},    {"post", "/api/pair"},
               {"GET", "/api/state/"},  {"GET", "/api/"},           {"DELETE", "/api/log"},
               {"POST", "/api/Settings"}, {"POST", "/api/settings?x=1"}};
  for (const auto& c : cases) {
    // The body holds a well-formed upload key on purpose. Had a row such as GET /api/pair reached
    // the pairing code, the command list or the service's request list checked after the loop
    // would no longer be empty.
    auto r = route(c.method, c.path, Json{{"key", kUploadKey}});
    ASSERT_FALSE(r) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), fmt::format("no route {} {}", c.method, c.path));
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ControlRoutesTest, StateLogAndDismissingTheNotice) {
  Settings s = Settings::defaults();
  s.auto_update_notice = "Updated to 1.4.1";
  use_settings(s);
  auto state = route("GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["settings"]["auto_update_notice"], "Updated to 1.4.1");
  EXPECT_EQ((*state)["platform"], "macos");

  auto dismissed = route("POST", "/api/dismiss-notice");
  ASSERT_TRUE(dismissed) << dismissed.error();
  // An unset notice is left out of the settings object altogether, not written as null. The page
  // can therefore test for the member's presence.
  EXPECT_FALSE((*dismissed)["settings"].contains("auto_update_notice"));
  EXPECT_FALSE(app.settings_snapshot().auto_update_notice);
  EXPECT_EQ(settings_file().find("auto_update_notice"), std::string::npos);
  EXPECT_EQ(sent(), std::vector<Kind>{Kind::SettingsChanged});

  // A settings file that cannot be written: the failure is the page's text, nothing changes.
  s.auto_update_notice = "again";
  // This save has to come before the obstacle below is put in place, or it would fail itself. It
  // also gives the route a notice to clear, so that a change kept by mistake would be visible.
  use_settings(s);
  fs::remove(home() / "settings.json");
  // A folder now stands where the save wants to write settings.tmp, so opening it fails with
  // EISDIR. The child x keeps the folder from being removed as an empty one. Unlike missing write
  // permission, this also stops a test run as root.
  fs::create_directories(home() / "settings.tmp" / "x");
  auto refused = route("POST", "/api/dismiss-notice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_saved_text(kChangeNotSaved, errno_text(EISDIR)));
  // The route changes the settings in force only after the save has succeeded, so the notice is
  // still there in memory.
  EXPECT_EQ(app.settings_snapshot().auto_update_notice, "again");
  EXPECT_TRUE(sent().empty());

  auto log = route("GET", "/api/log");
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)["lines"].is_array());
}

// ---- settings -----------------------------------------------------------------------------------

// A change settings.json cannot take (the disk is full) says that it was not kept, with the cause;
// the settings in force stay as they were and the engine hears nothing. The route's own refusals
// keep their words.
TEST_F(ControlRoutesTest, AChangeTheSettingsFileCannotTakeSaysItWasNotSaved) {
  // The injected fault is not tied to the fixture and would outlast this test. The destructor
  // clears it however the test ends, also when a route throws between arming and clearing.
  struct ClearFault {
    ~ClearFault() { inject_write_fault(std::nullopt); }
  } clear_fault;
  use_settings(Settings::defaults());
  const std::string before = settings_file();
  const std::string no_space = not_saved_text(kChangeNotSaved, errno_text(ENOSPC));
  // The row with a null body fails too: a patch that changes nothing is still written out. The
  // last row keeps its own words although the disk is just as full, because a bad member is
  // refused before anything is written.
  const struct {
    std::string path;
    Json body;
    std::string error;
  } cases[] = {
      {"/api/settings", Json{{"paused", true}}, no_space},
      {"/api/settings", Json{{"share", {{"gold", true}}}, {"log_retention_days", 30}}, no_space},
      {"/api/settings", nullptr, no_space},
      {"/api/dismiss-notice", nullptr, no_space},
      {"/api/settings", Json{{"log_archive", "Keep"}}, "log_archive is compress, delete or keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    // Armed anew for each row and cleared straight after the call, so that an assertion that ends
    // the test early leaves no fault behind.
    inject_write_fault(WriteFault{0, ENOSPC});
    auto r = route("POST", c.path, c.body);
    inject_write_fault(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(serialize_settings(app.settings_snapshot()), serialize_settings(Settings::defaults()));
    EXPECT_EQ(settings_file(), before);
    EXPECT_TRUE(sent().empty());
  }
}

// Each row applies one body to the same stored settings and names the exact outcome: either a
// function that turns the old settings into the expected ones, or the text of a refusal. Members
// of the wrong type are mostly ignored; refusals are kept for values the user has to correct, such
// as an unknown archive word or a root that is not a folder.
TEST_F(ControlRoutesTest, SettingsPatchTable) {
  const fs::path folder = home() / "Games" / "World of Warcraft";
  const fs::path other = home() / "Other Games";
  fs::create_directories(folder);
  fs::create_directories(other);
  TempDir::write(home() / "plain.txt", "x");
  const std::string gone = (home() / "Gone").string();  // stored once, since removed
  // The link leads to the first folder under another name. In the row about repeats it is dropped
  // like the copies with a trailing slash, so roots are compared by the folder they reach and not
  // by their text.
  fs::create_directory_symlink(folder, home() / "wow-link");
  const std::string link = (home() / "wow-link").string();
  // Folders for the bound on the list, and the lists that reach it and go past it.
  std::vector<std::string> many;
  // The condition uses <=, so one folder more than the bound is made. With the bound of 64 these
  // are r00 to r64, 65 folders in all. They must exist, or the row past the bound could be refused
  // for a missing folder instead.
  for (int i = 0; i <= static_cast<int>(kMaxWowRoots); ++i) {
    many.push_back((home() / "roots" / fmt::format("r{:02}", i)).string());
    fs::create_directories(many.back());
  }
  // The first 64 of the 65 folders, r00 to r63: the longest list that is still accepted.
  const std::vector<std::string> at_bound(many.begin(), many.begin() + kMaxWowRoots);
  const auto roots_body = [](const std::vector<std::string>& roots) { return dump_compact(Json{{"wow_roots", roots}}); };
  // 128 entries that name 64 folders. The row is accepted, which fixes the rule that repeats are
  // dropped before the list is measured against the bound.
  std::vector<std::string> at_bound_twice = at_bound;
  at_bound_twice.insert(at_bound_twice.end(), at_bound.begin(), at_bound.end());
  const std::vector<std::string> one_folder_5000_times(5000, folder.string());

  Settings base = service_settings();
  // The base holds a root, an override and a notice, so a row that should change nothing also
  // proves that members left out of the body are kept. The root does not exist on disk: it is
  // accepted again only because it is already stored, while a new missing root is refused.
  base.wow_roots = {gone};
  base.client_overrides = {{"/games/_x_", "ignore"}};
  base.auto_update_notice = "Updated to 1.4.1";

  using Change = std::function<void(Settings&)>;
  const auto set = [](Change c) { return std::optional<Change>(std::move(c)); };
  // An accepted request that alters nothing. This is not the same as nullopt in the table, which
  // stands for a refused one.
  const std::optional<Change> unchanged = set([](Settings&) {});
  const std::string not_an_archive = "log_archive is compress, delete or keep";
  const struct {
    std::string name;
    // Kept as text because the spelling of a number matters. For log_retention_days a whole number
    // is brought into the range 1 to 365: 0 becomes 1, and 100000 becomes 365, as does
    // 18446744073709551615, which would turn negative if it were read as a signed value. The forms
    // -5, 7.5, 7.0 and 1e2 are ignored; the last two equal whole numbers but are written as
    // floating-point ones.
    std::string body;
    std::optional<Change> change;  // none: refused with `error`
    // Compared in full. A refusal covers the whole body: in the row where paused comes before a
    // bad log_archive, paused is not kept either.
    std::string error;
  } cases[] = {
      {"no body", "", unchanged, ""},
      {"an array", "[1, 2]", unchanged, ""},
      {"an empty object", "{}", unchanged, ""},
      {"members that are not settings", R"({"api_base": "https://example.com", "low_priority": false,
          "auto_update_notice": "x", "site": null, "wow_root": []})",
       unchanged, ""},
      {"switches", R"({"paused": true, "autostart": false, "upload_combat_logs": false, "install_kv_stats": false,
          "install_kv_speed": false, "setup_done": true})",
       set([](Settings& s) {
         s.paused = true;
         s.autostart = false;
         s.upload_combat_logs = false;
         s.install_kv_stats = false;
         s.install_kv_speed = false;
         s.setup_done = true;
       }),
       ""},
      {"switches of another type", R"({"paused": "true", "autostart": 0, "setup_done": null})", unchanged, ""},
      {"days 0", R"({"log_retention_days": 0})", set([](Settings& s) { s.log_retention_days = 1; }), ""},
      {"days 1", R"({"log_retention_days": 1})", set([](Settings& s) { s.log_retention_days = 1; }), ""},
      {"days 364", R"({"log_retention_days": 364})", set([](Settings& s) { s.log_retention_days = 364; }), ""},
      {"days 365", R"({"log_retention_days": 365})", set([](Settings& s) { s.log_retention_days = 365; }), ""},
      {"days 100000", R"({"log_retention_days": 100000})", set([](Settings& s) { s.log_retention_days = 365; }), ""},
      {"days past 64 bits", R"({"log_retention_days": 18446744073709551615})",
       set([](Settings& s) { s.log_retention_days = 365; }), ""},
      {"days -5", R"({"log_retention_days": -5})", unchanged, ""},
      {"days 7.5", R"({"log_retention_days": 7.5})", unchanged, ""},
      {"days 7.0", R"({"log_retention_days": 7.0})", unchanged, ""},
      {"days 1e2", R"({"log_retention_days": 1e2})", unchanged, ""},
      {"days as a string", R"({"log_retention_days": "7"})", unchanged, ""},
      {"archive delete", R"({"log_archive": "delete"})", set([](Settings& s) { s.log_archive = LogArchive::Delete; }),
       ""},
      {"archive keep", R"({"log_archive": "keep"})", set([](Settings& s) { s.log_archive = LogArchive::Keep; }), ""},
      {"archive Keep", R"({"log_archive": "Keep"})", std::nullopt, not_an_archive},
      {"archive zip", R"({"log_archive": "zip"})", std::nullopt, not_an_archive},
      {"archive empty", R"({"log_archive": ""})", std::nullopt, not_an_archive},
      {"archive a number", R"({"log_archive": 2})", unchanged, ""},
      {"archive refused after a switch", R"({"paused": true, "log_archive": "Keep"})", std::nullopt, not_an_archive},
      {"roots trimmed, blanks and numbers skipped",
       fmt::format(R"({{"wow_roots": ["", "  {}\t", 7, "   ", null, "{}"]}})", folder.string(), other.string()),
       set([&](Settings& s) { s.wow_roots = {folder.string(), other.string()}; }), ""},
      // A folder named again, however it is written, is dropped; the first text of it stays.
      {"roots drop repeats of a folder",
       fmt::format(R"({{"wow_roots": ["{0}", "{1}", "{0}/", "{0}/.", "{2}", " {1}", "{0}", "{3}", "{3}"]}})",
                   folder.string(), other.string(), link, gone),
       set([&](Settings& s) { s.wow_roots = {folder.string(), other.string(), gone}; }), ""},
      {"5000 copies of one root", roots_body(one_folder_5000_times),
       set([&](Settings& s) { s.wow_roots = {folder.string()}; }), ""},
      {"roots at the bound", roots_body(at_bound), set([&](Settings& s) { s.wow_roots = at_bound; }), ""},
      {"roots at the bound, each twice", roots_body(at_bound_twice), set([&](Settings& s) { s.wow_roots = at_bound; }),
       ""},
      {"roots past the bound", roots_body(many), std::nullopt, "wow_roots holds at most 64 folders"},
      {"roots past the bound, the last one missing",
       roots_body([&] {
         // 64 valid folders and a 65th that does not exist. Both refusals would fit, and the one
         // about the bound must win.
         std::vector<std::string> v = at_bound;
         v.push_back((home() / "nowhere").string());
         return v;
       }()),
       std::nullopt, "wow_roots holds at most 64 folders"},
      {"roots cleared", R"({"wow_roots": []})", set([](Settings& s) { s.wow_roots.clear(); }), ""},
      {"a root that is a file", fmt::format(R"({{"wow_roots": ["{}", " {} "]}})", folder.string(), (home() / "plain.txt").string()),
       std::nullopt, (home() / "plain.txt").string() + " is not a folder on this computer"},
      {"a new root that does not exist", fmt::format(R"({{"wow_roots": ["{}", "{}"]}})", gone, (home() / "nowhere").string()),
       std::nullopt, (home() / "nowhere").string() + " is not a folder on this computer"},
      {"a stored root that has gone stays", fmt::format(R"({{"wow_roots": ["{}", "{}"]}})", gone, folder.string()),
       set([&](Settings& s) { s.wow_roots = {gone, folder.string()}; }), ""},
      {"roots not an array", fmt::format(R"({{"wow_roots": "{}"}})", folder.string()), unchanged, ""},
      {"share gold", R"({"share": {"gold": true}})", set([](Settings& s) { s.share.gold = true; }), ""},
      {"share of mixed types", R"({"share": {"gold": "yes", "bags": 1, "bank": true}})",
       set([](Settings& s) { s.share.bank = true; }), ""},
      {"share not an object", R"({"share": true})", unchanged, ""},
      {"overrides", R"({"client_overrides": {"/a/_f_": "ignore", "/b/_f_": "nope", "/c/_f_": "forever", "/d/_f_": 1}})",
       set([](Settings& s) { s.client_overrides = {{"/a/_f_", "ignore"}, {"/c/_f_", "forever"}}; }), ""},
      {"overrides cleared", R"({"client_overrides": {}})", set([](Settings& s) { s.client_overrides.clear(); }), ""},
      {"auto updates without a key", R"({"auto_updates": true})",
       set([](Settings& s) {
         s.auto_updates = true;
         // Switching automatic updates on also drops the notice, although the body does not
         // mention it. No upload key is stored in this test, so the choice is saved here without
         // asking the site.
         s.auto_update_notice.reset();
       }),
       ""},
      {"auto updates of another type", R"({"auto_updates": "true"})", unchanged, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes back to the same starting point before each row and drains the command of that save, so
    // rows do not depend on their order.
    use_settings(base);
    const std::string before = settings_file();
    auto r = post("/api/settings", c.body);
    if (c.change) {
      ASSERT_TRUE(r) << r.error();
      Settings expected = base;
      (*c.change)(expected);
      // An accepted change must agree in four places: the settings in memory, the file, the reply,
      // and one command to the engine. That command is sent even when nothing changed, as for an
      // empty body.
      EXPECT_EQ(app.settings_snapshot(), expected);
      EXPECT_EQ(settings_file(), serialize_settings(expected));
      EXPECT_EQ((*r)["settings"], settings_json(expected));
      EXPECT_EQ(sent(), std::vector<Kind>{Kind::SettingsChanged});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(app.settings_snapshot(), base);
      EXPECT_EQ(settings_file(), before);
      EXPECT_TRUE(sent().empty());
    }
  }
  // Without a stored upload key the site is never asked.
  EXPECT_TRUE(service.requests().empty());
}

// With an upload key stored, a change to auto_updates goes to the site before anything is saved
// here. The steps below share one service and go through the outcomes: accepted, refused by the
// site, accepted by the site but refused here, and out of reach.
TEST_F(ControlRoutesTest, AutomaticUpdatesAreToldToTheSiteFirst) {
  store_upload_key();
  Settings base = service_settings();
  base.auto_update_notice = "Updated to 1.4.1";
  use_settings(base);

  // Told and saved: the engine hears of the new settings, then syncs with the site.
  auto r = post("/api/settings", R"({"auto_updates": true, "paused": true})");
  ASSERT_TRUE(r) << r.error();
  auto told = service.requests_to("/api/upload/settings/app");
  ASSERT_EQ(told.size(), 1u);
  // Only the automatic update choice goes out. The paused switch from the same body stays on this
  // computer.
  EXPECT_EQ(told[0].json(), Json({{"auto_update", true}}));
  EXPECT_EQ(told[0].header("Authorization"), "Bearer " + kUploadKey);
  Settings expected = base;
  expected.auto_updates = true;
  expected.auto_update_notice.reset();
  expected.paused = true;
  EXPECT_EQ(app.settings_snapshot(), expected);
  EXPECT_EQ((*r)["settings"], settings_json(expected));
  // The order is part of the contract: the new settings are announced before the sync with the
  // site is asked for.
  EXPECT_EQ(sent(), (std::vector<Kind>{Kind::SettingsChanged, Kind::SyncSiteSettings}));

  // A site that refuses for now: nothing else is applied, nothing saved, the engine not told.
  use_settings(base);
  // Clears the request from the first step, so the count of 2 further down means the refused
  // attempt and the one after it.
  service.clear_requests();
  const std::string before = settings_file();
  service.script_once("POST", "/api/upload/settings/app", Reply::error(503, "busy", "down for a bit", 30));
  r = post("/api/settings", R"({"auto_updates": true, "paused": true})");
  ASSERT_FALSE(r);
  // The brackets hold the parts of the scripted reply: the code busy, the status 503, the 30
  // seconds to wait and the message.
  EXPECT_EQ(r.error(), fmt::format("Couldn't save that on {0} (busy 503, retry in 30s: down for a bit). Try again in "
                                   "a minute.",
                                   kServiceHost));
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(app.settings_snapshot(), base);
  EXPECT_TRUE(sent().empty());

  // Told, then a refused member: the site keeps the choice, nothing is saved here.
  r = post("/api/settings", R"({"auto_updates": false, "log_archive": "Keep"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "log_archive is compress, delete or keep");
  EXPECT_EQ(service.requests_to("/api/upload/settings/app").size(), 2u);
  // The site was told before the bad log_archive was noticed, so it now holds false while
  // settings.json still has the old value. Moving the check in front of the request would change
  // this.
  EXPECT_EQ(service.site_settings()["app"]["auto_update"], false);
  EXPECT_EQ(settings_file(), before);
  EXPECT_TRUE(sent().empty());

  // The site out of reach.
  service.stop();
  r = post("/api/settings", R"({"auto_updates": true})");
  ASSERT_FALSE(r);
  // The reason inside the inner brackets comes from the failed connection and can differ between
  // systems, so only the fixed text before and after it is compared.
  const std::string start = fmt::format("Couldn't save that on {0} (can't reach {0} (", kServiceHost);
  EXPECT_TRUE(r.error().starts_with(start)) << r.error();
  EXPECT_TRUE(r.error().ends_with(")). Try again in a minute.")) << r.error();
  // Requires at least one character between the fixed beginning and end, so an empty reason fails.
  // It also rules out a short text in which the two parts overlap.
  EXPECT_GT(r.error().size(), start.size() + std::string_view(")). Try again in a minute.").size());
  EXPECT_EQ(settings_file(), before);
  EXPECT_TRUE(sent().empty());
}

// ---- pairing --------------------------------------------------------------------------------------

TEST_F(ControlRoutesTest, PairingAndUnpairing) {
  use_settings(service_settings());
  service.set_whoami(Json{{"discord_id", "42"}, {"name", "Thrall"}, {"profile_url", "https://korvane.gg/u/42"}});

  const struct {
    std::string name;
    Json body;
    std::optional<Reply> whoami;  // the service's answer when it is not the built-in one
    std::string error;
    // How many times the service is asked for whoami. It is 0 for a key whose shape is already
    // wrong, which is refused locally, and 1 when only the service can tell that the key is
    // unknown.
    std::size_t asked;
  } refused[] = {
      {"no body", nullptr, std::nullopt, bad_key_shape_text(), 0},
      {"a number", Json{{"key", 7}}, std::nullopt, bad_key_shape_text(), 0},
      {"not a key", Json{{"key", "hello"}}, std::nullopt, bad_key_shape_text(), 0},
      {"a key the site does not know", Json{{"key", kUploadKey}}, Reply::error(401, "revoked", "key revoked"),
       unknown_key_text(), 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    if (c.whoami) service.script_once("GET", "/api/upload/whoami", *c.whoami);
    auto r = route("POST", "/api/pair", c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(service.requests_to("/api/upload/whoami").size(), c.asked);
    // A refused key must not reach the store, not even when it has the right shape and was turned
    // down by the service.
    EXPECT_FALSE(secret(kUploadKeyItem));
    EXPECT_TRUE(sent().empty());
  }

  // A pasted key often brings white space along. The space and the newline are cut off before the
  // check, and the stored secret below equals the bare key.
  auto r = route("POST", "/api/pair", Json{{"key", " " + kUploadKey + "\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r), R"({"name":"Thrall","paired":true})");
  EXPECT_EQ(secret(kUploadKeyItem), kUploadKey);
  // Pairing on a fresh app home also makes the private key.
  EXPECT_TRUE(stored_private_key());
  EXPECT_EQ(sent(), (std::vector<Kind>{Kind::KeyChanged, Kind::UploadNow}));

  // Unpairing reports nothing about the store, also when there is nothing to remove.
  for (int round = 0; round < 2; ++round) {
    auto u = route("POST", "/api/unpair");
    ASSERT_TRUE(u);
    EXPECT_EQ(dump_compact(*u), R"({"paired":false})");
    EXPECT_FALSE(secret(kUploadKeyItem));
    // The second round finds no key to remove and still sends KeyChanged, so the engine may be
    // told of an unpairing that changed nothing.
    EXPECT_EQ(sent(), std::vector<Kind>{Kind::KeyChanged});
  }
}

// ---- opening pages --------------------------------------------------------------------------------

TEST_F(ControlRoutesTest, OpeningPages) {
  const std::string site = std::string(kDefaultApiBase);
  const std::string refused = fmt::format("that link is not a {} page", kServiceHost);
  const std::string home_text = home().string();
  const struct {
    std::string name;
    std::string api_base;
    // Takes effect only together with paired; without it the status has no WhoAmI and me falls
    // back to the page /me under the base address.
    std::optional<std::string> profile;  // the status's whoami with this profile link
    bool paired = false;
    // A missing body, a which of another type and an unknown word all open the start page instead
    // of being refused.
    Json body;
    // The check looks at the finished address, not at api_base. With a foreign base, me still
    // opens when the profile is on korvane.gg; with the right base, a profile on example.com is
    // refused. Paths are simply appended, so a base ending in a slash gives a double one.
    std::string opened;  // empty: refused
    std::optional<std::string> opener_error = std::nullopt;  // the system's opener fails so
  } cases[] = {
      {"site", site, {}, false, Json{{"which", "site"}}, site + "/"},
      {"a number", site, {}, false, Json{{"which", 5}}, site + "/"},
      {"no body", site, {}, false, nullptr, site + "/"},
      {"an unknown word", site, {}, false, Json{{"which", "elsewhere"}}, site + "/"},
      {"app", site, {}, false, Json{{"which", "app"}}, site + "/me/app"},
      {"privacy", site, {}, false, Json{{"which", "privacy"}}, site + "/privacy"},
      {"downloads", site, {}, false, Json{{"which", "downloads"}}, site + "/downloads"},
      {"characters", site, {}, false, Json{{"which", "characters"}}, site + "/characters"},
      {"me not paired", site, {}, false, Json{{"which", "me"}}, site + "/me"},
      {"me paired without a profile", site, {}, true, Json{{"which", "me"}}, site + "/me"},
      {"me with a profile", site, "https://www.korvane.gg/u/42", true, Json{{"which", "me"}},
       "https://www.korvane.gg/u/42"},
      {"a trailing slash stays", site + "/", {}, false, Json{{"which", "privacy"}}, site + "//privacy"},
      {"data", site, {}, false, Json{{"which", "data"}}, home_text},
      {"another host", "https://example.com", {}, false, Json{{"which", "site"}}, ""},
      {"another host, app", "https://example.com", {}, false, Json{{"which", "app"}}, ""},
      {"another host, me without a profile", "https://example.com", {}, true, Json{{"which", "me"}}, ""},
      {"another host, me with a site profile", "https://example.com", "https://korvane.gg/u/42", true,
       Json{{"which", "me"}}, "https://korvane.gg/u/42"},
      {"a profile elsewhere", site, "https://example.com/u/42", true, Json{{"which", "me"}}, ""},
      {"another host, data", "https://example.com", {}, false, Json{{"which", "data"}}, home_text},
      {"plain http", "http://korvane.gg", {}, false, nullptr, ""},
      // Not opened after all: the route says why, and the page says nothing is opening.
      {"no opener, site", site, {}, false, Json{{"which", "site"}}, site + "/", "xdg-open is not installed"},
      {"no opener, me with a profile", site, "https://korvane.gg/u/42", true, Json{{"which", "me"}},
       "https://korvane.gg/u/42", "xdg-open is not installed"},
      {"an opener that cannot start, app", site, {}, false, Json{{"which", "app"}}, site + "/me/app",
       "xdg-open could not be started: No such file or directory"},
      {"no opener, data", site, {}, false, Json{{"which", "data"}}, home_text, "xdg-open is not installed"},
      {"no opener, another host", "https://example.com", {}, false, Json{{"which", "privacy"}}, "",
       "xdg-open is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Settings::defaults();
    s.api_base = c.api_base;
    use_settings(s);
    // The app is shared by all rows, so an account left by an earlier row is removed before this
    // row's own is set.
    app.update_status([&](Status& st) {
      st.whoami.reset();
      if (c.paired) st.whoami = thrall(c.profile);
    });
    fake.opened.clear();
    // Assigned in each row, also when empty, which takes back the failure set by the row before.
    fake.open_error = c.opener_error;
    auto r = route("POST", "/api/open", c.body);
    // This branch has to come first. One row has both a foreign host and a broken opener, and it
    // must give the host refusal without trying the opener.
    if (c.opened.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refused);
      EXPECT_TRUE(fake.opened.empty());
    } else if (c.opener_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("cannot open {}: {}", c.opened, *c.opener_error));
      // The fake notes the address even when opening fails, so this shows which address was tried
      // and that it was tried once.
      EXPECT_EQ(fake.opened, std::vector<std::string>{c.opened});
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dump_compact(*r), R"({"ok":true})");
      EXPECT_EQ(fake.opened, std::vector<std::string>{c.opened});
    }
    EXPECT_TRUE(sent().empty());
  }
  // Opening the data folder makes no folder.
  EXPECT_FALSE(fs::exists(home() / "outbox"));
}

// Having no account and having an account without a link give the same empty result, so callers
// need not tell the two apart.
TEST(WhoAmIProfile, IntoProfileUrl) {
  EXPECT_EQ(WhoAmI::into_profile_url(std::nullopt), std::nullopt);
  EXPECT_EQ(WhoAmI::into_profile_url(thrall(std::nullopt)), std::nullopt);
  EXPECT_EQ(WhoAmI::into_profile_url(thrall("https://korvane.gg/u/1")), "https://korvane.gg/u/1");
}

// ---- forwarded starts -----------------------------------------------------------------------------

TEST_F(ControlRoutesTest, ForwardedStarts) {
  // The stored address ends in p=, so a page name is just appended: settings gives an address
  // ending in p=settings. An empty or missing page, or one that is not a string, leaves the
  // address as it stands.
  const std::string prefix = "http://127.0.0.1:4242/#t=00ff&p=";
  app.set_control_url(prefix);
  const struct {
    std::string name;
    std::string body;
    std::vector<std::string> links;
    // The page opens only when show is the JSON value true; the string "true" and the number 1 do
    // nothing. Without show the links are still handed on, but no page is opened.
    std::vector<std::string> opened;
  } cases[] = {
      {"links among other arguments",
       R"({"args": ["--background", "KORVANE://x", 5, null, "korvane://y", "https://korvane.gg", "korvane:/z", " korvane://w"]})",
       {"KORVANE://x", "korvane://y"}, {}},
      {"mixed case scheme", R"({"args": ["KorVane://Pair?Code=AbC"]})", {"KorVane://Pair?Code=AbC"}, {}},
      {"args not an array", R"({"args": "korvane://x", "show": false})", {}, {}},
      {"show without a page", R"({"show": true})", {}, {prefix}},
      {"show with a page", R"({"show": true, "page": "settings"})", {}, {prefix + "settings"}},
      {"show with a page of another type", R"({"show": true, "page": 5})", {}, {prefix}},
      {"show as a string", R"({"show": "true", "page": "settings"})", {}, {}},
      {"show as a number", R"({"show": 1})", {}, {}},
      {"links and the page", R"({"args": ["korvane://a"], "show": true, "page": ""})", {"korvane://a"}, {prefix}},
      {"no body", "", {}, {}},
      {"an array", R"(["korvane://x"])", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.opened.clear();
    auto r = post("/api/forward", c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_compact(*r), R"({"ok":true})");
    std::vector<std::string> links;
    for (const EngineCommand& cmd : commands()) {
      // Each command must be a link, and the list comparison below then covers the number and
      // order. For rows without links the loop does not run, and the empty list shows that nothing
      // was sent.
      EXPECT_EQ(cmd.kind, Kind::OpenLink);
      links.push_back(cmd.link);
    }
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(fake.opened, c.opened);
  }
}

// ---- the private key ----------------------------------------------------------------------------

TEST_F(ControlRoutesTest, RecoveryCodesAndNewKeys) {
  // The first look makes the key; later looks show the same one.
  ASSERT_FALSE(stored_private_key());
  auto first = route("GET", "/api/recovery");
  ASSERT_TRUE(first) << first.error();
  const auto made = stored_private_key();
  ASSERT_TRUE(made);
  EXPECT_EQ((*first)["code"], encode_recovery_code(*made));
  EXPECT_EQ((*first)["key_id"], key_id_of(*made));
  auto second = route("GET", "/api/recovery");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(stored_private_key(), made);
  // Making the key on first sight sends the engine nothing. Restoring a code or asking for a new
  // key, further down, does send UploadNow.
  EXPECT_TRUE(sent().empty());

  // Codes that do not parse leave the key alone and tell nobody.
  const std::string good = encode_recovery_code(generate_private_key());
  std::string wrong_check = good;
  // Changes the last character to one it certainly was not: A becomes B, and anything else becomes
  // A. The code keeps its length and prefix, so only its content can give it away.
  wrong_check.back() = wrong_check.back() == 'A' ? 'B' : 'A';
  for (const std::string& body : {std::string(""), std::string(R"({"code": 5})"), std::string(R"({"code": "KV1-"})"),
                                  fmt::format(R"({{"code": "{}"}})", wrong_check)}) {
    SCOPED_TRACE(body);
    auto r = post("/api/recovery", body);
    ASSERT_FALSE(r);
    const Json parsed = body_json_or_null(body);
    // Repeats what the route takes as the typed code: the member code if it is a string, otherwise
    // empty text. The same text then goes through parse_recovery_code, so the expected error is
    // the parser's own and is not copied here.
    const std::string typed =
        parsed.is_object() && parsed.contains("code") && parsed.at("code").is_string() ? parsed.at("code").get<std::string>() : "";
    const auto parsed_code = parse_recovery_code(typed);
    ASSERT_FALSE(parsed_code);
    EXPECT_EQ(r.error(), parsed_code.error());
    EXPECT_EQ(stored_private_key(), made);
    EXPECT_TRUE(sent().empty());
  }

  // A code typed loosely restores its key.
  const PrivateKey restored = generate_private_key();
  std::string typed = encode_recovery_code(restored);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for a
  // negative char other than EOF.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto r = route("POST", "/api/recovery", Json{{"code", "  " + typed + " "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r), fmt::format(R"({{"key_id":"{}"}})", key_id_of(restored)));
  EXPECT_EQ(stored_private_key(), restored);
  EXPECT_EQ(sent(), std::vector<Kind>{Kind::UploadNow});

  // A new key replaces it without asking.
  auto fresh = route("POST", "/api/new-private-key");
  ASSERT_TRUE(fresh) << fresh.error();
  const auto now = stored_private_key();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, restored);
  EXPECT_EQ((*fresh)["key_id"], key_id_of(*now));
  EXPECT_NE((*fresh)["key_id"], key_id_of(restored));
  EXPECT_EQ(sent(), std::vector<Kind>{Kind::UploadNow});

  // A store that cannot be written: its text, nothing sent, the key kept.
  fake.keychain_store_error = "the keychain is locked";
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/api/new-private-key", Json(nullptr)},
        std::tuple{"POST", "/api/recovery", Json{{"code", encode_recovery_code(restored)}}}}) {
    SCOPED_TRACE(path);
    auto refused = route(method, path, body);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the keychain is locked"), std::string::npos) << refused.error();
    // The old key must survive a failed replacement; were it removed first, there would be no key
    // left at this point.
    EXPECT_EQ(stored_private_key(), now);
    EXPECT_TRUE(sent().empty());
  }
  // With the keychain empty the route has to make a key and cannot store it. It must fail rather
  // than show a recovery code for a key that was not kept.
  fake.keychain.clear();
  auto none = route("GET", "/api/recovery");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("the keychain is locked"), std::string::npos) << none.error();
}

// ---- the data preview ---------------------------------------------------------------------------

// Every file below the folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> tree_of(const fs::path& folder) {
  // A snapshot for comparing a folder before and after a route. Modification times catch a file
  // rewritten with the same content, and those of subfolders catch entries added or removed. The
  // top folder itself has no entry, though new files directly in it do appear.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out[e.path().string()] = {e.is_regular_file() ? TempDir::read(e.path()) : "(folder)", e.last_write_time()};
  return out;
}

class PreviewTest : public ControlRoutesTest {
 protected:
  // The path at which a game installation keeps one account's saved variables, for example
  // games/_forever_/WTF/Account/ACC/SavedVariables/VI-Divav.lua. TempDir::write is given this path
  // without the folders being made first.
  fs::path stats_file(const fs::path& root, const std::string& client, const std::string& account) const {
    return root / client / "WTF" / "Account" / account / "SavedVariables" / "VI-Divav.lua";
  }
  // One queued file; gives its queue item.
  Json queue_one() {
    // The queue is filled through the outbox functions and not through a route, so no command is
    // sent. The returned item can be compared directly with an entry of the preview.
    const Json envelope = build_upload_envelope("character", "Ann-Realm", "0123456789abcdef0123456789abcdef", {"Ann"},
                                                std::nullopt, Json{{"level", 60}});
    const fs::path outbox = outbox_dir(home());
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The code
    // therefore goes on after a failure, and the last line guards against an empty list before it
    // takes the first entry.
    EXPECT_TRUE(outbox_enqueue(outbox, {}, "character", "Ann-Realm", "0123456789abcdef0123456789abcdef", envelope));
    const auto listed = outbox_list(outbox);
    EXPECT_EQ(listed.size(), 1u);
    return Json{{"envelope", envelope}, {"file", listed.empty() ? "" : listed[0].file_name}, {"state", "queued"}};
  }
};

TEST_F(PreviewTest, WithoutInstallationsOnlyTheQueue) {
  auto empty = route("GET", "/api/preview");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(dump_compact(*empty), R"({"items":[]})");
  // The queue folders are made when missing.
  EXPECT_TRUE(fs::is_directory(home() / "outbox" / "sent"));
  EXPECT_TRUE(fs::is_directory(home() / "outbox" / "rejected"));

  const Json queued = queue_one();
  auto r = route("GET", "/api/preview");
  ASSERT_TRUE(r) << r.error();
  // The whole reply is compared, so a queued item may have no further members and its envelope
  // must come back as it was queued.
  EXPECT_EQ(*r, Json({{"items", Json::array({queued})}}));
  // Showing the queue does not take anything out of it.
  EXPECT_EQ(outbox_list(home() / "outbox").size(), 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(PreviewTest, DocumentsOfForeverInstallationsBuiltNow) {
  const fs::path games = home() / "games";
  const fs::path ignored_root = home() / "ignored";
  const fs::path forever_file = stats_file(games, "_forever_", "ACC");
  TempDir::write(forever_file, TempDir::read(kStatsFixture));
  // Files that would give items of their own if they were read.
  TempDir::write(stats_file(games, "_classic_era_", "ACC"), one_character_db("Classic"));
  TempDir::write(stats_file(ignored_root, "_forever_", "ACC"), one_character_db("Ignored"));
  // An unreadable file is skipped.
  TempDir::write(stats_file(games, "_forever_", "BROKEN"), "KorvaneDB = {");
  Settings s = Settings::defaults();
  s.wow_roots = {games.string(), ignored_root.string()};
  // The override is keyed by the client folder inside the root, not by the root itself. The
  // classic_era folder has no override and is expected to be left out all the same.
  s.client_overrides = {{(ignored_root / "_forever_").string(), "ignore"}};
  use_settings(s);
  const Json queued = queue_one();
  // Taken after the last file is written and before the route is called, so any difference found
  // later comes from the preview.
  const auto before = tree_of(games);
  const auto ignored_before = tree_of(ignored_root);

  auto r = route("GET", "/api/preview");
  ASSERT_TRUE(r) << r.error();
  const Json& items = (*r)["items"];
  ASSERT_TRUE(items.is_array());
  ASSERT_FALSE(items.empty());
  // What is already queued comes first; the documents built from the game folders follow.
  EXPECT_EQ(items[0], queued);

  const auto key = stored_private_key();
  ASSERT_TRUE(key) << "the preview makes the private key";
  // Every character of the file is private under the local settings, so each one with a private
  // entry has its blob.
  const Json sections = Json::parse(TempDir::read(KV_TEST_FIXTURES_DIR "/stats/VI-Divav.private.json"));
  // Kinds and subjects in the order they must appear: 3 characters, 3 private blobs, 2 guild banks
  // and 3 sessions, 11 in all. The two sessions with the same start and character are told apart
  // by #1 and #2. Neither Classic nor Ignored is among them, so those files were not read.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"character", "Aelwyn-Firemaw"},
      {"character", "Borka-Firemaw"},
      {"character", "Cendra-Gehennas"},
      {"private-blob", "Aelwyn-Firemaw"},
      {"private-blob", "Borka-Firemaw"},
      {"private-blob", "Cendra-Gehennas"},
      {"guildbank", "Ashen Verdict-Firemaw"},
      {"guildbank", "Light's Vigil-Gehennas"},
      {"session", "1718030000-Aelwyn-Firemaw"},
      {"session", "1718040000-Cendra-Gehennas#1"},
      {"session", "1718040000-Cendra-Gehennas#2"},
  };
  // One queued item and 11 new ones make 12. This must stop the test on a mismatch, because the
  // loop below uses the position in items to index expected.
  ASSERT_EQ(items.size(), 1 + expected.size());
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Json& item = items[i];
    // Shifted by one because items begins with the queued entry: item 4 belongs to expected[3],
    // the private blob of Aelwyn-Firemaw, which is the one looked at again after the loop.
    const auto& [kind, subject] = expected[i - 1];
    SCOPED_TRACE(kind + " " + subject);
    EXPECT_EQ(item["state"], "now");
    // Items built now name the full path of the stats file, while a queued item carries only the
    // bare name of its file in the queue.
    EXPECT_EQ(item["file"], forever_file.string());
    EXPECT_EQ(item["envelope"]["kind"], kind);
    EXPECT_EQ(item["envelope"]["subject"], subject);
    EXPECT_EQ(item["envelope"]["v"], 1);
    EXPECT_EQ(item["envelope"]["client"]["addon"]["version"], "2.3.0");
    if (kind == "private-blob") {
      EXPECT_EQ(keys_of(item), (std::vector<std::string>{"envelope", "file", "key_id", "state", "your_eyes_only"}));
      EXPECT_EQ(item["your_eyes_only"]["char_key"], subject);
      EXPECT_EQ(item["key_id"], key_id_of(*key));
      EXPECT_EQ(item["envelope"]["payload"]["blob"]["kid"], key_id_of(*key));
      // The plain form is exactly what the blob carries, never the blob itself.
      EXPECT_EQ(item["envelope"]["payload"]["plaintext_bytes"], dump_compact(item["your_eyes_only"]).size());
    } else {
      // The exact list of keys also makes sure that an item that is not private has no key id and
      // no plain private part.
      EXPECT_EQ(keys_of(item), (std::vector<std::string>{"envelope", "file", "state"}));
    }
  }
  EXPECT_EQ(items[4]["your_eyes_only"], sections["Aelwyn-Firemaw"]);

  // Nothing queued, nothing sent, the game folders untouched, the same key next time.
  EXPECT_EQ(outbox_list(home() / "outbox").size(), 1u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tree_of(games), before);
  EXPECT_EQ(tree_of(ignored_root), ignored_before);
  auto again = route("GET", "/api/preview");
  ASSERT_TRUE(again);
  EXPECT_EQ(stored_private_key(), key);
  EXPECT_EQ((*again)["items"].size(), items.size());
}

TEST_F(PreviewTest, WithoutAPrivateKeyThePrivatePartsAreLeftOut) {
  const fs::path games = home() / "games";
  TempDir::write(stats_file(games, "_forever_", "ACC"), TempDir::read(kStatsFixture));
  Settings s = Settings::defaults();
  s.wow_roots = {games.string()};
  use_settings(s);
  // Makes reading the keychain fail, which is not the same as an item that is missing. A missing
  // key is made on the spot, as the test above shows.
  fake.keychain_find_error = "the keychain is locked";

  auto r = route("GET", "/api/preview");
  ASSERT_TRUE(r) << r.error();
  const Json& items = (*r)["items"];
  // Must hold before the loop, which would pass without checking anything if the list were empty.
  // The public documents are still expected when the key cannot be read.
  ASSERT_FALSE(items.empty());
  for (const Json& item : items) {
    EXPECT_NE(item["envelope"]["kind"], "private-blob");
    EXPECT_FALSE(item.contains("your_eyes_only"));
    EXPECT_FALSE(item.contains("key_id"));
  }
  // A failed read must not lead to a new key being stored, since that could replace one that is
  // there but cannot be read at the moment.
  EXPECT_TRUE(fake.keychain.empty());
}

}  // namespace
}  // namespace kv
