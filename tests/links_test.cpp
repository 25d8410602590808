// korvane:// links: how a link is read, and each action run through the engine's context against
// the test service, with the dialog tool scripted through the platform fake.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "addons/installer.hpp"
#include "addons/packages.hpp"
#include "api/pairing.hpp"
#include "combatlog/parser_data.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "desktop/desktop.hpp"
#include "engine/links.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "support/addon_zip.hpp"
#include "support/engine_fixture.hpp"
#include "support/installed_app.hpp"
#include "support/release_downloads.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::kTestUploadKey;
using testing::TempDir;

// A key of the right shape that the test service does not know.
const std::string kOtherKey = std::string(kUploadKeyPrefix) + std::string(43, 'Q');

// Each row goes through read_link alone, with no engine or service. Scheme and action name match
// in any case, but the parameter name does not: "KEY=" leaves the link without a key. With two
// "key" values the later one counts, so kOtherKey, though well formed, loses. For "addons" the
// value "1" counts and "true" does not. A known addon name, matched exactly after decoding
// ("V%41-Dodov" is "VA-Dodov"), also sets the addons flag; an unknown one is dropped and the flag
// stays false.
TEST(ReadLink, Table) {
  Settings settings = Settings::defaults();
  // The base ends in a slash, yet the refusal texts below show the download area with a single
  // one: joining must not double it.
  settings.api_base = "https://korvane.gg/";
  const std::string key(kTestUploadKey);
  // What an update link gets when it names no manifest of its own.
  const std::string manifest = "https://korvane.gg/downloads/manifest.json";
  struct Case {
    std::string link;
    std::variant<LinkAction, std::string> expected;  // the action, or why the link is ignored
  } cases[] = {
      {"KORVANE://PAIR?key=" + key, PairLink{key}},
      {"korvane://pair?KEY=" + key, std::string("that pairing link has no valid upload key")},
      {"korvane://pair?key=" + kOtherKey + "&key=" + key, PairLink{key}},
      {"korvane://pair/?key=" + key + "&other=1", PairLink{key}},
      {"korvane://pair?key=%20" + key + "%0D%0A", PairLink{key}},  // kept as it was checked: trimmed
      {"korvane://pair", std::string("that pairing link has no valid upload key")},
      {"korvane://update", UpdateLink{manifest, std::nullopt, false}},
      {"korvane://Update?addons=1", UpdateLink{manifest, std::nullopt, true}},
      {"korvane://update?addons=true", UpdateLink{manifest, std::nullopt, false}},
      {"korvane://update?addon=VA-Dodov", UpdateLink{manifest, "VA-Dodov", true}},
      {"korvane://update?addon=V%41-Dodov", UpdateLink{manifest, "VA-Dodov", true}},
      {"korvane://update?addon=VA+Dodov", UpdateLink{manifest, std::nullopt, false}},
      {"korvane://update?addon=va-dodov", UpdateLink{manifest, std::nullopt, false}},
      {"korvane://update?addon=%FF", UpdateLink{manifest, std::nullopt, false}},
      // A "%" that is no escape stays as it was; a manifest path holding one is refused.
      {"korvane://update?manifest=https://korvane.gg/downloads/m%zz.json",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/m%zz.json")},
      {"korvane://update?manifest=https://korvane.gg/downloads/100%",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/100%")},
      // Decoded once here, "%252e%252e" would reach the server as "%2e%2e", which it reads as "..".
      {"korvane://update?manifest=https://korvane.gg/downloads/%252e%252e/api/x.json",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/%2e%2e/api/x.json")},
      {"korvane://update?manifest=https%3A%2F%2Fkorvane.gg%2Fdownloads%2F%2e%2e%2Fapi",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/../api")},
      {"korvane://update?manifest=https://korvane.gg/downloads/%5c%2e.%5capi",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/\\..\\api")},
      {"korvane://update?manifest=https://korvane.gg/downloads/a%5cb.json",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/a\\b.json")},
      {"korvane://update?manifest=https://korvane.gg/downloads/%C3%A9%FF.json",
       UpdateLink{"https://korvane.gg/downloads/\xC3\xA9\xEF\xBF\xBD.json", std::nullopt, false}},
      {"korvane://update?manifest=https://evil.example/downloads/manifest.json",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://evil.example/downloads/manifest.json")},
      {"korvane://update?manifest=https://korvane.gg/downloads/../x.json",
       std::string("refusing a download from outside https://korvane.gg/downloads/: "
                   "https://korvane.gg/downloads/../x.json")},
      {"korvane://TALENTS", TalentsLink{}},
      {"korvane://settings/", SettingsLink{}},
      {"korvane://", OpenPageLink{}},
      {"korvane://?key=x", OpenPageLink{}},
      {"korvane://open", OpenPageLink{}},
      {"korvane://pa\xFFir", OpenPageLink{}},
      {"https://korvane.gg/pair?key=" + key, std::string("not a korvane:// link")},
      {"korvane:/pair", std::string("not a korvane:// link")},
      {"", std::string("not a korvane:// link")},
  };
  for (const auto& c : cases) {
    auto got = read_link(c.link, settings);
    // The alternative the row holds decides the check: an action means the link must be read, a
    // string means it must be refused with exactly that text.
    if (const auto* action = std::get_if<LinkAction>(&c.expected)) {
      // An ASSERT, since the next line dereferences the result. It also returns from the test, so
      // rows after a failing one are not run.
      ASSERT_TRUE(got) << c.link << ": " << got.error();
      EXPECT_TRUE(*got == *action) << c.link;
    } else {
      // error() may only be read from a failed result, so a link that was wrongly accepted has to
      // stop the test here.
      ASSERT_FALSE(got) << c.link;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.link;
    }
  }
}

// The text functions are called directly, so the wording is pinned apart from the engine. For the
// question the last argument says whether a key is already saved, and the name before it whose key
// it was, if known.
TEST(LinkTexts, PairingQuestionsAndMessage) {
  const std::string follow =
      "This PC will then follow the settings of Bee's account on korvane.gg, including whether new versions "
      "install automatically.";
  const std::string warn = "Only say yes if you made this key yourself on korvane.gg/me/app.";
  const std::string start = "Pair this PC with the korvane.gg account of Bee?\n\n";
  // Saved key with a known owner: the question names who loses the data as well as who gets it.
  EXPECT_EQ(pairing_question_text("Bee", "Ann", true).text,
            start + "This replaces Ann: from now on this PC's game data goes to Bee. " + follow + "\n\n" + warn);
  // Saved key whose owner is unknown: the text still says that something is replaced, without a
  // name.
  EXPECT_EQ(pairing_question_text("Bee", std::nullopt, true).text,
            start + "This replaces the key already saved here. " + follow + "\n\n" + warn);
  // The flag decides, not the name: "Ann" is passed, but with no saved key the question reads as a
  // first pairing and leaves her out.
  EXPECT_EQ(pairing_question_text("Bee", "Ann", false).text,
            start + "Your game data from this PC will go to that account. " + follow + "\n\n" + warn);
  // A pairing question starts on No, so confirming the dialog without reading it does not pair the
  // PC.
  EXPECT_FALSE(pairing_question_text("Bee", "Ann", true).default_answer);

  // The flag picks the second paragraph. With automatic updates on, the user is told that installs
  // happen without asking and where to switch that off.
  EXPECT_EQ(paired_message_text("Bee", true),
            "Paired as Bee. Your game data will now reach korvane.gg.\n\nAutomatic updates are ON for this account: "
            "new versions of the app and the addons install without asking (addons wait until WoW is closed). If you "
            "don't want that, switch it off in the app's Settings or on korvane.gg/me/app.");
  EXPECT_EQ(paired_message_text("Bee", false),
            "Paired as Bee. Your game data will now reach korvane.gg.\n\nAutomatic updates are off for this account: "
            "new versions wait until you press Update on korvane.gg/downloads.");
}

// The dialog tool as a user would answer it: each question takes the next scripted answer, and
// every dialog (question or message) is recorded with its script and text.
class Links : public ::testing::Test, public testing::EngineFixture {
 protected:
  // The script tells the kind of dialog (OK message, question defaulting to Yes or to No), and the
  // text is what the user reads.
  struct Dialog {
    std::string script, text;
  };
  Links() {
    fs::create_directories(client_folder() / "WTF");
    // A folder that does not exist, so that applications installed on the machine running the
    // tests cannot affect the result.
    fake.places.system_applications = dir.path() / "no-system-applications";
    // A path inside the temp folder. The runner below compares argv[0] with it to tell dialogs
    // from other child processes.
    fake.places.osascript = dir.path() / "bin/osascript";
  }
  // Answers "Yes" or "No"; "" makes the tool fail as a dialog that could not be shown does.
  void script_dialogs(std::deque<std::string> answers) {
    // Replaces what is left of an earlier script, so a test can call this again between links.
    answers_ = std::move(answers);
    // The lambda reads the fixture's members when a dialog is shown, not now, so on_dialog may be
    // set before or after this call.
    fake.runner = [this](const std::vector<std::string>& argv) -> Result<platform::ChildResult> {
      // Other programs are not dialogs: they run for real when the test has allowed that, and
      // otherwise fail as a missing program would.
      if (argv.empty() || argv[0] != fake.places.osascript.string()) {
        if (fake.real_processes) return platform::host().run(argv);
        return fail("No such file or directory");
      }
      // The positions follow the command line the dialog code builds: script at 4, text at 8. at()
      // throws if that command becomes shorter, where [] would read out of range.
      dialogs.push_back({argv.at(4), argv.at(8)});
      // Runs after the dialog is recorded and before its answer is returned, which is how a test
      // makes something happen while the user is still looking at the question.
      if (on_dialog) on_dialog();
      // A message has one button, so it takes nothing from the scripted answers. Tests script
      // answers for questions alone.
      if (argv.at(4) == kOkDialogScript) return platform::ChildResult{0, "button returned:OK\n", "", false};
      // A question nobody scripted fails the test but does not stop it: the empty answer below
      // makes the tool fail, and the link goes on as if the user had said No. script_dialogs({})
      // therefore means "no question may be asked".
      if (answers_.empty()) ADD_FAILURE() << "unexpected question: " << argv.at(8);
      const std::string answer = answers_.empty() ? "" : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      // Exit status 1 with nothing on stdout, unlike a "No", which exits 0 and names the button.
      if (answer.empty()) return platform::ChildResult{1, "", "execution error", false};
      return platform::ChildResult{0, "button returned:" + answer + "\n", "", false};
    };
  }
  // Starts the engine with the given settings and gives it the key of the test signer. Without
  // that step the manifests served by release would not verify, so update tests start through
  // here.
  EngineContext& start_links(Settings s) {
    auto& c = start(s);
    c.release_key = release.signer.key();
    return c;
  }
  EngineContext& start_links() { return start_links(settings()); }
  // The texts of all dialogs in the order shown. Comparing this whole list proves that no dialog
  // of the other kind appeared as well.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& d : dialogs) out.push_back(d.text);
    return out;
  }
  // Whatever is not the OK script counts as a question, so both the default-Yes and the default-No
  // script land here.
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    for (const auto& d : dialogs)
      if (d.script != kOkDialogScript) out.push_back(d.text);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& d : dialogs)
      if (d.script == kOkDialogScript) out.push_back(d.text);
    return out;
  }
  std::string pair_link(std::string_view key = kTestUploadKey) const { return fmt::format("korvane://pair?key={}", key); }
  // The query is appended as it stands after the manifest address, so it has to bring its own "&":
  // "&addons=1" gives "...manifest.json&addons=1".
  std::string update_link(std::string_view query = "") const {
    return fmt::format("korvane://update?manifest={}manifest.json{}", release.downloads(), query);
  }
  // The status line as a snapshot shows it. No value means that nothing is in progress, which an
  // update must restore however it ends.
  std::optional<std::string> busy() const { return app->status_snapshot().busy; }

  // Built on the fixture's test service, which exists by now because base classes are constructed
  // before members.
  testing::ReleaseDownloads release{service};
  std::vector<Dialog> dialogs;
  // Empty unless a test sets it, hence the check before the call in the runner.
  std::function<void()> on_dialog;

 private:
  std::deque<std::string> answers_;
};

// Two ways for a question to go unanswered, run one after the other on the same engine: first with
// no scripted runner, then with one whose tool exits with an error. Both must end as a declined
// pairing.
TEST_F(Links, APairingQuestionThatCannotBeShownStoresNothing) {
  // No dialog tool at all: the question counts as No, and the log says why.
  auto& ctx = start_links();
  handle_link(ctx, pair_link());
  // The question spans several lines on screen, but its first sentence stands in the log on the
  // same line as the warning.
  EXPECT_EQ(log_count("WARN  a link's question could not be asked (no dialog can be shown), so it counts as No: "
                      "Pair this PC with the korvane.gg account of Tester?"),
            1u);
  EXPECT_EQ(log_count("INFO  pairing link for Tester declined"), 1u);
  EXPECT_EQ(read_upload_key(), std::nullopt);
  // The engine's own copy of the key has to stay empty too, not just the secret store.
  EXPECT_EQ(ctx.upload_key, std::nullopt);

  // A tool that runs but fails answers No as well.
  script_dialogs({""});
  // Only this second question reaches the scripted runner, so one is recorded while the log now
  // counts two declined links.
  handle_link(ctx, pair_link());
  EXPECT_EQ(questions().size(), 1u);
  EXPECT_EQ(log_count("INFO  pairing link for Tester declined"), 2u);
  EXPECT_EQ(read_upload_key(), std::nullopt);
  // Site settings are fetched after a pairing, so a declined one must not have asked for them.
  EXPECT_EQ(service.count("GET", "/api/upload/settings"), 0u);
}

// Sets up an engine paired under another key, answers Yes, and checks what a pairing has to
// change: the stored key, the engine's copy, the known account, the upload time and the settings
// taken from the site.
TEST_F(Links, YesStoresTheKeyExactlyPairsAndSyncsTheSiteSettings) {
  // Must come before the engine starts. A key already in place is what turns the question into the
  // "This replaces" form.
  store_upload_key(kOtherKey);
  auto& ctx = start_links();
  // The name remembered from the old pairing, which the question then shows as the account being
  // replaced.
  ctx.state.whoami = WhoAmI{"old-id", "Old Name", false, false, std::nullopt, std::nullopt};
  // Any value other than 0 will do: the pairing must reset it so that the new account does not
  // wait for the old schedule.
  ctx.next_upload_at = 12345;
  // Cleared so that a true value afterwards can only come from handling the link.
  ctx.state_dirty = false;
  script_dialogs({"Yes"});
  // Commands sent while the question waits stay queued for the engine's loop.
  on_dialog = [this] { app->send_command(EngineCommand::of(EngineCommand::Kind::UploadNow)); };

  // Mixed case in the scheme and action must not carry over to the key, which is case-sensitive
  // and compared exactly below.
  handle_link(ctx, "Korvane://Pair?key=" + std::string(kTestUploadKey));

  const WhoAmI who = *ctx.state.whoami;
  EXPECT_EQ(who.name, "Tester");
  ASSERT_EQ(questions().size(), 1u);
  EXPECT_EQ(questions()[0], pairing_question_text("Tester", "Old Name", true).text);
  // The dialog itself must use the default-No script; the text alone would not show which button
  // is preselected.
  EXPECT_EQ(dialogs[0].script, kAskDefaultNoScript);
  EXPECT_EQ(read_upload_key(), kTestUploadKey);
  EXPECT_EQ(ctx.upload_key, kTestUploadKey);
  EXPECT_EQ(ctx.next_upload_at, 0);
  EXPECT_TRUE(ctx.state_dirty);
  // Pairing also leaves a private key in the secret store, beside the upload key.
  EXPECT_TRUE(get_secret(kPrivateKeyItem).has_value());
  EXPECT_EQ(log_count(fmt::format("INFO  paired as Tester by link (key {})", who.key_id.value_or(""))), 1u);
  EXPECT_GE(service.count("GET", "/api/upload/settings"), 1u);
  // Comparing the whole list shows that a single message closed the pairing, here the one for an
  // account with automatic updates off.
  EXPECT_EQ(messages(), std::vector<std::string>{paired_message_text("Tester", false)});

  EngineCommand queued;
  // The command sent by the hook has to be still in the channel. Had handle_link drained it while
  // waiting, the engine's loop would never see it.
  ASSERT_EQ(ctx.commands.try_recv(queued), CommandChannel::RecvStatus::Value);
  EXPECT_EQ(queued.kind, EngineCommand::Kind::UploadNow);

  // The same link again asks the service, then says so and asks nothing.
  handle_link(ctx, pair_link());
  EXPECT_EQ(questions().size(), 1u);
  EXPECT_EQ(messages().back(), "This PC is already paired as Tester.");
  // One request for each of the two links: a repeated link is checked with the service again and
  // not answered from memory.
  EXPECT_EQ(service.count("GET", "/api/upload/whoami"), 2u);
}

// kOtherKey has the right shape, so it passes read_link and is refused by the service. The later
// links fail in read_link and leave just a log line.
TEST_F(Links, AKeyTheSiteRefusesIsShownAndNothingIsAsked) {
  auto& ctx = start_links();
  script_dialogs({});
  handle_link(ctx, pair_link(kOtherKey));
  // One dialog, and it is the refusal: the user is not asked to pair with a key that has no
  // account.
  EXPECT_EQ(texts(), std::vector<std::string>{unknown_key_text()});
  EXPECT_EQ(read_upload_key(), std::nullopt);
  // A malformed link never reaches the service or the user.
  handle_link(ctx, "korvane://pair?key=kvu_short");
  handle_link(ctx, "https://korvane.gg/pair");
  EXPECT_EQ(log_count("WARN  ignored link: that pairing link has no valid upload key"), 1u);
  EXPECT_EQ(log_count("WARN  ignored link: not a korvane:// link"), 1u);
  EXPECT_EQ(dialogs.size(), 1u);
  // Still the one request made for kOtherKey, so neither malformed link caused another.
  EXPECT_EQ(service.count("GET", "/api/upload/whoami"), 1u);
}

// No key is stored, so the two actions that need an account answer with a message. Each names the
// button to press again on the site.
TEST_F(Links, SettingsTalentsAndOtherActions) {
  auto& ctx = start_links();
  script_dialogs({});
  handle_link(ctx, "korvane://settings");
  handle_link(ctx, "korvane://talents");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "This PC isn't paired yet. Pair it from korvane.gg/me/app first, then press Apply again.",
                "This PC isn't paired yet. Pair it from korvane.gg/me/app first, then press Send plans to the game "
                "again."}));

  // Anything else opens the control page at home, once its address is known.
  handle_link(ctx, "korvane://open");
  // Without a control address there is nothing to open, and the link is dropped without an error.
  EXPECT_TRUE(fake.opened.empty());
  app->set_control_url("http://127.0.0.1:4000/#t=abc&p=");
  handle_link(ctx, "korvane://");
  handle_link(ctx, "KORVANE://whatever?x=1");
  // An empty action and an unknown one open the same address, and "x=1" from the link is not
  // passed on to it.
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"http://127.0.0.1:4000/#t=abc&p=", "http://127.0.0.1:4000/#t=abc&p="}));
}

TEST_F(Links, PairedSettingsLinkShowsWhatWasApplied) {
  store_upload_key();
  auto& ctx = start_links();
  script_dialogs({});
  handle_link(ctx, "korvane://settings");
  ASSERT_EQ(messages().size(), 1u);
  const std::string shown = messages()[0];
  // Either text is right, depending on whether the service's settings differ from those the engine
  // started with. The test fixes the two forms and not which one appears.
  EXPECT_TRUE(shown.starts_with("Settings from korvane.gg applied.") ||
              shown == "Your settings from korvane.gg are in place. Nothing needed changing on this PC.")
      << shown;
}

class UpdateLinks : public Links {
 protected:
  // Runs before a test starts its engine, so update tests run on a paired PC unless they remove
  // the key.
  UpdateLinks() { store_upload_key(); }
  EngineContext& start_with_builtin_addons(Settings s) {
    auto& c = start_links(s);
    // Gives the engine the packages from available_addon_packages, the same list builtin_lines
    // reads, so the expected texts follow it when versions change.
    c.addon_packages = available_addon_packages;
    return c;
  }
  // VA-Dodov switched off in the settings.
  EngineContext& start_with_dodov_off() {
    Settings s = settings();
    // The setting behind VA-Dodov. While it is false, a link naming that addon asks to switch it
    // on before anything else.
    s.install_kv_speed = false;
    return start_with_builtin_addons(s);
  }
  // The packages joined with ", ", as the "newest version" message lists them after the app.
  std::string builtin_lines() const {
    std::string out;
    for (const std::string& line : addon_package_lines(available_addon_packages())) out += (out.empty() ? "" : ", ") + line;
    return out;
  }
};

// The address is compared with the download area of the configured service, so a different host is
// refused even though its path looks right.
TEST_F(UpdateLinks, AManifestOutsideTheDownloadAreaIsIgnored) {
  auto& ctx = start_links();
  script_dialogs({});
  handle_link(ctx, "korvane://update?manifest=http://127.0.0.2:1/downloads/manifest.json");
  EXPECT_EQ(log_count(fmt::format("WARN  ignored link: refusing a download from outside {}: "
                                  "http://127.0.0.2:1/downloads/manifest.json",
                                  release.downloads())),
            1u);
  // What a page puts in a link cannot start a log line of its own.
  handle_link(ctx, "korvane://update?manifest=x%0A2026-01-01 ERROR forged%0D");
  EXPECT_EQ(log_count("WARN  ignored link: refusing a download from outside "), 2u);
  EXPECT_EQ(log_count(": x\\x0a2026-01-01 ERROR forged\\x0d"), 1u);
  EXPECT_EQ(log_count("forged"), 1u);
  EXPECT_TRUE(dialogs.empty());
  // No request at all, not even for the manifest: the check comes before the download.
  EXPECT_EQ(service.requests().size(), 0u);
}

// The whole path for one addon: question, setting saved, manifest fetched, package installed,
// closing message.
TEST_F(UpdateLinks, ASwitchedOffAddonIsSwitchedOnAndInstalled) {
  auto& ctx = start_with_dodov_off();
  // The manifest offers no addons, so the copy that gets installed has to come from the engine's
  // own packages.
  release.serve_manifest(Json::array());
  script_dialogs({"Yes"});

  handle_link(ctx, "korvane://update?addon=VA-Dodov");

  ASSERT_EQ(questions().size(), 1u);
  EXPECT_EQ(questions()[0],
            "VA-Dodov is switched off in this app's settings.\n\nSwitch it on and install it into your WoW folders?");
  // This question starts on Yes, unlike pairing, which starts on No.
  EXPECT_EQ(dialogs[0].script, kAskDefaultYesScript);
  EXPECT_TRUE(app->settings_snapshot().install_kv_speed);
  // Read back from disk: a setting changed just in memory would be lost at the next start.
  EXPECT_TRUE(load_settings().install_kv_speed);
  EXPECT_TRUE(read_installed_addon_version(client_folder(), "VA-Dodov").has_value());
  EXPECT_EQ(release.manifest_fetches(), 1u);
  EXPECT_EQ(messages(), std::vector<std::string>{"VA-Dodov is switched on. Restart WoW fully (not /reload) to load it."});
  EXPECT_EQ(busy(), std::nullopt);

  // Switched on already, with nothing newer: the newest-version message lists what is held.
  dialogs.clear();
  handle_link(ctx, "korvane://update?addon=VA-Dodov");
  EXPECT_EQ(texts(), std::vector<std::string>{fmt::format("You already have the newest version: Korvane {}, {}.",
                                                          kAppVersion, builtin_lines())});
}

// Switched on in answer to the question, but settings.json cannot take it (the disk is full): the
// message says the choice was not kept, and why; the addon stays off and is not installed.
TEST_F(UpdateLinks, ASwitchOnThatCannotBeSavedSaysSo) {
  auto& ctx = start_with_dodov_off();
  release.serve_manifest(Json::array());
  script_dialogs({"Yes"});
  // Clears the fault however the test ends, an early return or an exception included. The fault is
  // set through a free function and not through the fixture, so it could otherwise reach later
  // tests.
  struct ClearFault {
    ~ClearFault() { inject_write_fault(std::nullopt); }
  } clear_fault;
  // Set after the engine has started and the manifest is in place, so that the setup's own writes
  // are not hit.
  inject_write_fault(WriteFault{0, ENOSPC});

  handle_link(ctx, "korvane://update?addon=VA-Dodov");
  inject_write_fault(std::nullopt);

  EXPECT_EQ(messages(), std::vector<std::string>{not_saved_text("Switching VA-Dodov on", errno_text(ENOSPC))});
  // The setting in memory has to go back to off as well; otherwise the app would act on a choice
  // that is gone after a restart.
  EXPECT_FALSE(app->settings_snapshot().install_kv_speed);
  EXPECT_FALSE(read_installed_addon_version(client_folder(), "VA-Dodov").has_value());
  // The failed save ends the link before the manifest is fetched.
  EXPECT_EQ(release.manifest_fetches(), 0u);
}

// Any web page can open a link: without a dialog tool no question is taken as answered, whatever
// its button's default, and the log says it could not be asked.
TEST_F(UpdateLinks, WithoutADialogToolNoQuestionCountsAsYes) {
  // script_dialogs is not called in this test, so no dialog can be shown. Both questions asked
  // here would default to Yes in a real dialog.
  auto& ctx = start_with_dodov_off();
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  const AddonPackage divav = testing::addon_package("VI-Divav", "9.9.0");
  release.serve_manifest(Json::array({release.served_addon(dodov), release.served_addon(divav)}));
  const std::string could_not_ask =
      "WARN  a link's question could not be asked (no dialog can be shown), so it counts as No: ";

  // "none" stands for a missing file, so the comparison notices a settings file that was created
  // as well as one that was changed.
  const auto settings_file = [] { return fs::exists(settings_path()) ? TempDir::read(settings_path()) : "none"; };
  const std::string file_before = settings_file();

  handle_link(ctx, "korvane://update?addon=VA-Dodov");
  EXPECT_FALSE(app->settings_snapshot().install_kv_speed);
  EXPECT_EQ(settings_file(), file_before);
  EXPECT_EQ(log_count(could_not_ask + "VA-Dodov is switched off in this app's settings. Switch it on and install it "
                                      "into your WoW folders?"),
            1u);
  EXPECT_EQ(release.manifest_fetches(), 0u);

  // The update question after the manifest, default Yes, counts as No as well: nothing is fetched
  // or installed.
  handle_link(ctx, update_link());
  // The question's line breaks become spaces in the log, so the list of updates reads as one line.
  EXPECT_EQ(log_count(could_not_ask + "Update to: VA-Dodov 9.9.0 VI-Divav 9.9.0 Install now?"), 1u);
  // The first link stopped before the manifest, so this single fetch belongs to the second one.
  EXPECT_EQ(release.manifest_fetches(), 1u);
  EXPECT_EQ(service.count("GET", "/downloads/VA-Dodov-9.9.0.zip"), 0u);
  EXPECT_EQ(service.count("GET", "/downloads/VI-Divav-9.9.0.zip"), 0u);
  EXPECT_FALSE(read_installed_addon_version(client_folder(), "VA-Dodov").has_value());
  EXPECT_FALSE(read_installed_addon_version(client_folder(), "VI-Divav").has_value());
  EXPECT_FALSE(app->settings_snapshot().install_kv_speed);
  EXPECT_EQ(busy(), std::nullopt);
  EXPECT_TRUE(fake.end_process_calls.empty());
}

// A real No, unlike the test above: the link ends with neither a manifest fetch nor a closing
// message, since the user already knows the outcome.
TEST_F(UpdateLinks, DecliningTheSwitchChangesNothing) {
  auto& ctx = start_with_dodov_off();
  script_dialogs({"No"});
  handle_link(ctx, "korvane://update?addon=VA-Dodov");
  EXPECT_FALSE(app->settings_snapshot().install_kv_speed);
  EXPECT_EQ(release.manifest_fetches(), 0u);
  EXPECT_EQ(messages().size(), 0u);
}

TEST_F(UpdateLinks, AddonsOnlyWithNothingNewerNamesTheHeldPackages) {
  auto& ctx = start_with_builtin_addons(settings());
  // A newer app does not count when only addons are asked for.
  release.serve_manifest(Json::array(), release.app_release("1.5.0", testing::InstalledApp::new_package("1.5.0")));
  script_dialogs({});
  handle_link(ctx, update_link("&addons=1"));
  EXPECT_EQ(texts(), std::vector<std::string>{fmt::format("You already have the newest version: Korvane {}, {}.",
                                                          kAppVersion, builtin_lines())});
  // The manifest's sequence number is remembered even when nothing was installed from it, and the
  // state is marked for saving.
  EXPECT_EQ(ctx.state.manifest_sequence, release.sequence);
  EXPECT_TRUE(ctx.state_dirty);
  EXPECT_EQ(busy(), std::nullopt);
}

TEST_F(UpdateLinks, ANewerAddonAndParserDataAreTakenAfterYes) {
  auto& ctx = start_with_builtin_addons(settings());
  // Puts the engine's own packages in place first, so 9.9.0 arrives as an update to an installed
  // addon.
  install_addons_now(ctx);
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  const std::string data_text = std::string(R"({"version":"2027-01-05","avoidable":[[1,"A"]],"consumables":[]})");
  service.set_download("parser-data.json", data_text);
  // Size and checksum are computed from the very text that is served, so the download passes its
  // checks.
  const Json parser_entry{{"version", "2027-01-05"},
                          {"url", release.downloads() + "parser-data.json"},
                          {"sha256", sha256_hex(data_text)},
                          {"size", data_text.size()}};
  release.serve_manifest(Json::array({release.served_addon(dodov)}), std::nullopt, parser_entry);
  std::vector<std::optional<std::string>> busy_lines;
  // Records the status line at the moment each dialog is up. The hook refers to a local of this
  // test, so it must not be called after the test body ends.
  on_dialog = [&] { busy_lines.push_back(busy()); };
  script_dialogs({"Yes"});

  handle_link(ctx, update_link());

  // The new parser data is not named in the question, yet it is taken along with the addon after
  // the Yes.
  EXPECT_EQ(questions(), std::vector<std::string>{"Update to:\n\nVA-Dodov 9.9.0\n\nInstall now?"});
  EXPECT_EQ(busy_lines.front(), "Checking the update");
  EXPECT_EQ(read_installed_addon_version(client_folder(), "VA-Dodov"), "9.9.0");
  // Back at 0 after an install, so the engine does not rely on a scan made before the folders
  // changed.
  EXPECT_EQ(ctx.installs_scanned_at, 0);
  EXPECT_EQ(TempDir::read(app_home_dir() / kParserDataFileName), data_text);
  // The data has to be in use in the running engine too, not merely written to the home folder.
  EXPECT_EQ(ctx.parser_data.version, "2027-01-05");
  EXPECT_EQ(messages(), std::vector<std::string>{"Updated. Restart WoW fully (not /reload) to load the new addon."});
  EXPECT_EQ(busy(), std::nullopt);
}

// Three endings of an app update on one engine: declined, a download of the wrong size, and a
// manifest that does not verify. After each the status line must be empty.
TEST_F(UpdateLinks, ANewerAppDeclinedOrFailingClearsTheStatusLine) {
  auto& ctx = start_links();
  release.serve_manifest(Json::array(), release.app_release("1.5.0", std::string("the package"), "Faster uploads."));
  script_dialogs({"No"});
  handle_link(ctx, update_link());
  EXPECT_EQ(questions(), std::vector<std::string>{fmt::format(
                             "Update to:\n\nKorvane 1.5.0 (you have {})\n\nFaster uploads.\n\nInstall now?", kAppVersion)});
  EXPECT_EQ(service.count("GET", "/downloads/Korvane-1.5.0.zip"), 0u);
  EXPECT_EQ(busy(), std::nullopt);

  // The served file is not what the manifest says.
  service.set_download("Korvane-1.5.0.zip", "short");
  dialogs.clear();
  script_dialogs({"Yes"});
  handle_link(ctx, update_link());
  EXPECT_EQ(messages(), std::vector<std::string>{"The update didn't install: download is 5 bytes, expected 11"});
  EXPECT_EQ(log_count("ERROR update: download is 5 bytes, expected 11"), 1u);
  EXPECT_EQ(busy(), std::nullopt);
  EXPECT_TRUE(fake.end_process_calls.empty());

  // A manifest that does not verify.
  service.set_download("manifest.json", "{}", "application/json");
  dialogs.clear();
  handle_link(ctx, update_link());
  ASSERT_EQ(messages().size(), 1u);
  // rfind with position 0 tests for a prefix. The reason that follows is left open.
  EXPECT_EQ(messages()[0].rfind("The update didn't install: ", 0), 0u);
  EXPECT_EQ(busy(), std::nullopt);
}

// The manifest announces app 1.5.0 but has no package for this computer. The question offers it
// all the same, the addons are installed first, and then the update reports the failure.
TEST_F(UpdateLinks, ANewerAppWithoutAPackageForThisComputerFailsAfterTheAddons) {
  auto& ctx = start_with_builtin_addons(settings());
  install_addons_now(ctx);
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  release.serve_manifest(Json::array({release.served_addon(dodov)}), release.app_release("1.5.0", std::nullopt));
  script_dialogs({"Yes"});

  handle_link(ctx, update_link());

  EXPECT_EQ(questions(), std::vector<std::string>{fmt::format(
                             "Update to:\n\nKorvane 1.5.0 (you have {})\nVA-Dodov 9.9.0\n\nInstall now?", kAppVersion)});
  // The addon it can update is in place first.
  EXPECT_EQ(read_installed_addon_version(client_folder(), "VA-Dodov"), "9.9.0");
  EXPECT_EQ(messages(),
            std::vector<std::string>{"The update didn't install: no package for this computer in the manifest"});
  EXPECT_EQ(log_count("ERROR update: no package for this computer in the manifest"), 1u);
  EXPECT_EQ(busy(), std::nullopt);
  // No process was ended and no app launched, so the handover to a new version never began.
  EXPECT_TRUE(fake.end_process_calls.empty());
  EXPECT_TRUE(fake.app_launches.empty());

  // With nothing else to update, the same: never "the newest version".
  release.serve_manifest(Json::array(), release.app_release("1.5.0", std::nullopt));
  dialogs.clear();
  script_dialogs({"Yes"});
  handle_link(ctx, update_link());
  EXPECT_EQ(questions(), std::vector<std::string>{fmt::format(
                             "Update to:\n\nKorvane 1.5.0 (you have {})\n\nInstall now?", kAppVersion)});
  EXPECT_EQ(messages(),
            std::vector<std::string>{"The update didn't install: no package for this computer in the manifest"});
}

// Follows an app update to its end, where the old process would exit. The platform fake throws
// ProcessEnded at that point, so the test can look at what was left behind.
TEST_F(UpdateLinks, YesToANewerAppHandsOver) {
  testing::InstalledApp installed(fake, dir.path());
  auto& ctx = start_links();
  release.serve_manifest(Json::array(), release.app_release("1.5.0", testing::InstalledApp::new_package("1.5.0")));
  script_dialogs({"Yes"});
  try {
    handle_link(ctx, update_link());
    // Reached if handle_link returns normally, which means that the handover did not take place.
    ADD_FAILURE() << "the process did not end";
  } catch (const testing::ProcessEnded& ended) {
    EXPECT_EQ(ended.status, 0);
  }
  EXPECT_TRUE(app->quit.load());
  // The installed app's plist now comes from the new package, so the files were really exchanged.
  EXPECT_EQ(installed.plist(), "<plist>new</plist>\n");
  EXPECT_EQ(log_count("INFO  handing over to 1.5.0"), 1u);
  // Loaded from disk: the old process is gone by now, so the sequence must have been saved before
  // it ended.
  EXPECT_EQ(load_state().manifest_sequence, release.sequence);
  ASSERT_EQ(fake.app_launches.size(), 1u);
  // The new app is told which version it replaces.
  EXPECT_EQ(fake.app_launches[0].args, (std::vector<std::string>{"--updated-from", std::string(kAppVersion)}));
}

// The running game holds addon updates back until it closes: the closing texts say so.
TEST_F(UpdateLinks, WhileWoWRunsTheNewAddonWaitsAndTheTextsSaySo) {
  // The game has to be listed as running before the link is handled, since that decides between
  // installing now and waiting.
  fake.processes = {{4242, game_process()}};
  auto& ctx = start_with_dodov_off();
  release.serve_manifest(Json::array());
  script_dialogs({"Yes"});
  handle_link(ctx, "korvane://update?addon=VA-Dodov");
  // The addon is noted as pending in the state, which is what carries it over until the game
  // closes.
  EXPECT_FALSE(ctx.state.pending_addon_updates.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"VA-Dodov is switched on. WoW is running, so it goes in when you "
                                                 "close it; then start WoW again to load it."});

  const AddonPackage divav = testing::addon_package("VI-Divav", "9.9.0", {"forever"});
  release.serve_manifest(Json::array({release.served_addon(divav)}));
  dialogs.clear();
  script_dialogs({"Yes"});
  handle_link(ctx, update_link());
  EXPECT_EQ(messages(), std::vector<std::string>{"Updated. WoW is running, so the new addon goes in when you close it; "
                                                 "then start WoW again to load it."});
}

// One manifest, read by two links. With "addons=1" both the app's line and its release notes
// disappear from the question.
TEST_F(UpdateLinks, TheQuestionListsTheAppOnlyWhenItIsPartOfTheUpdate) {
  auto& ctx = start_links();
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  release.serve_manifest(Json::array({release.served_addon(dodov)}),
                         release.app_release("1.5.0", std::string("the package"), "Faster uploads."));
  script_dialogs({"No", "No"});
  handle_link(ctx, update_link());
  handle_link(ctx, update_link("&addons=1"));
  EXPECT_EQ(questions(),
            (std::vector<std::string>{
                fmt::format("Update to:\n\nKorvane 1.5.0 (you have {})\nVA-Dodov 9.9.0\n\nFaster uploads.\n\nInstall now?",
                            kAppVersion),
                "Update to:\n\nVA-Dodov 9.9.0\n\nInstall now?"}));
  EXPECT_EQ(service.count("GET", "/downloads/VA-Dodov-9.9.0.zip"), 0u);
}

TEST_F(UpdateLinks, AnAddonThatFailsItsChecksumStopsTheUpdate) {
  auto& ctx = start_links();
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  Json entry = release.served_addon(dodov);
  // 64 hex digits, so it has the form of a SHA-256 but does not match the package.
  entry["sha256"] = std::string(64, 'b');
  release.serve_manifest(Json::array({entry}), release.app_release("1.5.0", std::string("the package")));
  script_dialogs({"Yes"});
  handle_link(ctx, update_link());
  EXPECT_EQ(messages(), std::vector<std::string>{"The update didn't install: download failed its checksum"});
  // Addons come before the app, so the failed checksum stops the update before the app's package
  // is requested.
  EXPECT_EQ(service.count("GET", "/downloads/Korvane-1.5.0.zip"), 0u);
  EXPECT_EQ(busy(), std::nullopt);
  EXPECT_TRUE(fake.end_process_calls.empty());
}

// An uninstall that starts while a question waits: the Yes that comes afterwards changes nothing.
TEST_F(UpdateLinks, AYesAfterAnUninstallBeganChangesNothing) {
  auto& ctx = start_links();
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "9.9.0");
  release.serve_manifest(Json::array({release.served_addon(dodov)}));
  // Sets the flag while the question is on screen, so a check made before asking cannot catch it.
  // The engine has to look again after the Yes.
  on_dialog = [this] { app->uninstalling.store(true); };
  script_dialogs({"Yes", "Yes"});
  handle_link(ctx, update_link());
  EXPECT_EQ(service.count("GET", "/downloads/VA-Dodov-9.9.0.zip"), 0u);
  // Both the stored key and the engine's copy go, so that the pairing link finds an unpaired PC
  // and asks its question. With the key still there it would just report that the PC is already
  // paired.
  fs::remove(dir.path() / "secrets.json");
  ctx.upload_key.reset();
  handle_link(ctx, pair_link());
  EXPECT_EQ(read_upload_key(), std::nullopt);
  // Both links did ask, so the unchanged state comes from the check after the answer and not from
  // a link that was dropped early.
  EXPECT_EQ(questions().size(), 2u);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace kv
