// The uninstall over real files in a temporary tree: a game tree with both addons, saved data and
// a combat-log archive, an app home, a secrets file, a launch agent and an installed bundle. The
// dialogs come from a stand-in dialog tool, a running copy is played by the test service, and the
// end of the process is caught by the fake platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addons/packages.hpp"
#include "app/app_state.hpp"
#include "combatlog/parser_data.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "desktop/desktop.hpp"
#include "engine/engine.hpp"
#include "install/install.hpp"
#include "outbox/outbox.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/korvane_process.hpp"
#include "support/running_copy.hpp"
#include "support/app_home.hpp"
#include "support/engine_fixture.hpp"
#include "support/file_tree.hpp"
#include "support/test_service.hpp"
#include "support/working_folder.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree_of;
using testing::without;


WowClient client_at(const fs::path& root, const std::string& name) {
  WowClient c;
  c.root = root;
  c.name = name;
  c.folder = root / name;
  return c;
}

void touch(const fs::path& path) { TempDir::write(path, "x"); }

// ---- removing the addons --------------------------------------------------------------------------

class RemoveAddons : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(RemoveAddons, FoldersThenSavedDataPerInstallationInOrder) {
  // Two installations with both addons; the first also holds a retired addon, a staging
  // leftover, saved data of three characters and one account, and a log archive.
  WowClient era = client_at(dir.path(), "_classic_era_");
  era.ignored = true;  // ignored installations lose the addons too
  WowClient forever = client_at(dir.path(), "_forever_");
  forever.flavor = Flavor::Forever;
  WowClient other = client_at(dir.path(), "_ptr_");  // of no flavour the app uses, and empty
  for (const WowClient* c : {&era, &forever})
    for (const char* addon : {"VI-Divav", "VA-Dodov"}) touch(c->folder / "Interface/AddOns" / addon / "a.toc");
  const fs::path addons = forever.folder / "Interface/AddOns";
  touch(addons / "Korvane/a.toc");
  touch(addons / ".kv-staging-VI-Divav-12/a.toc");
  touch(addons / "Details/a.toc");
  const fs::path account = forever.folder / "WTF/Account/ACC";
  touch(account / "SavedVariables/VI-Divav.lua");
  touch(account / "SavedVariables/VI-Divav.lua.bak");
  touch(account / "SavedVariables/Details.lua");
  for (const char* character : {"Ann", "Bo", "Cy"}) {
    touch(account / "Realm" / character / "SavedVariables/VA-Dodov.lua");
    touch(account / "Realm" / character / "SavedVariables/VA-Dodov.lua.bak");
  }
  touch(forever.folder / "Logs/Korvane-archive/WoWCombatLog-1.txt.zst");
  touch(forever.folder / "Logs/WoWCombatLog.txt");
  const auto before = tree_of(dir.path());
  const std::vector<WowClient> installs = {era, forever, other};

  // Keeping the saved data: only folders go, the staging leftover with them, uncounted.
  InstallReport kept = remove_addons_from_all_installs(installs, false);
  EXPECT_EQ(kept.removed, (std::vector<std::string>{"VI-Divav from _classic_era_", "VA-Dodov from _classic_era_",
                                                    "VI-Divav from _forever_", "VA-Dodov from _forever_",
                                                    "Korvane from _forever_"}));
  for (const auto* list : {&kept.installed, &kept.migrated, &kept.queued, &kept.errors}) EXPECT_TRUE(list->empty());
  const std::vector<std::string> folders = {
      "_classic_era_/Interface/AddOns/VI-Divav",  "_classic_era_/Interface/AddOns/VA-Dodov",
      "_forever_/Interface/AddOns/VI-Divav",      "_forever_/Interface/AddOns/VA-Dodov",
      "_forever_/Interface/AddOns/Korvane",       "_forever_/Interface/AddOns/.kv-staging-VI-Divav-12"};
  EXPECT_EQ(tree_of(dir.path()), without(before, folders));

  // Deleting it: one text per addon with files, the .bak copies uncounted, the archive silently.
  InstallReport deleted = remove_addons_from_all_installs(installs, true);
  EXPECT_EQ(deleted.removed, (std::vector<std::string>{"1 saved-data file(s) of VI-Divav in _forever_",
                                                       "3 saved-data file(s) of VA-Dodov in _forever_"}));
  std::vector<std::string> gone = folders;
  gone.push_back("_forever_/Logs/Korvane-archive");
  for (const char* file : {"SavedVariables/VI-Divav.lua", "SavedVariables/VI-Divav.lua.bak"})
    gone.push_back(std::string("_forever_/WTF/Account/ACC/") + file);
  for (const char* character : {"Ann", "Bo", "Cy"})
    for (const char* file : {"VA-Dodov.lua", "VA-Dodov.lua.bak"})
      gone.push_back(fmt::format("_forever_/WTF/Account/ACC/Realm/{}/SavedVariables/{}", character, file));
  EXPECT_EQ(tree_of(dir.path()), without(before, gone));

  EXPECT_TRUE(remove_addons_from_all_installs({}, true).removed.empty());
}

TEST_F(RemoveAddons, OldAddonNamesAndTheirSavedData) {
  const WowClient c = client_at(dir.path(), "_forever_");
  touch(c.folder / "Interface/AddOns/KorvaneSpeedrun/a.toc");
  touch(c.folder / "WTF/Account/A1/SavedVariables/Korvane.lua");
  touch(c.folder / "WTF/Account/A2/SavedVariables/Korvane.lua");
  touch(c.folder / "WTF/Account/A2/SavedVariables/KorvaneSpeedrun.lua");
  EXPECT_EQ(remove_addons_from_all_installs({c}, true).removed,
            (std::vector<std::string>{"KorvaneSpeedrun from _forever_", "2 saved-data file(s) of Korvane in _forever_"}));
  // The old speed addon's saved data is not among the names whose data goes.
  EXPECT_TRUE(fs::exists(c.folder / "WTF/Account/A2/SavedVariables/KorvaneSpeedrun.lua"));
}

TEST(UninstallTexts, Summary) {
  const struct {
    std::vector<std::string> removed;
    bool kept;
    std::string text;
  } cases[] = {
      {{}, true, "Korvane has been removed.\n\nYour saved addon data was kept in your WoW folders."},
      {{}, false, "Korvane has been removed."},
      {{"VI-Divav from _forever_", "VA-Dodov from _forever_"},
       false,
       "Korvane has been removed.\n\nRemoved: VI-Divav from _forever_; VA-Dodov from _forever_."},
      {{"VI-Divav from _forever_"},
       true,
       "Korvane has been removed.\n\nRemoved: VI-Divav from _forever_.\n\nYour saved addon data was kept in your WoW "
       "folders."},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall_summary_text(c.removed, c.kept), c.text);
  EXPECT_EQ(uninstall_summary_text({"VI-Divav from _forever_"}, true, fs::path("/Users/a/Documents")),
            "Korvane has been removed.\n\nRemoved: VI-Divav from _forever_.\n\nYour saved addon data was kept in your WoW "
            "folders.\n\nThe folder /Users/a/Documents was kept: it holds files that are not Korvane's.");
  EXPECT_EQ(uninstall_summary_text({}, false, fs::path("/h")),
            "Korvane has been removed.\n\nThe folder /h was kept: it holds files that are not Korvane's.");
  EXPECT_EQ(uninstall_done_text(), "Korvane has been removed.");
}

TEST(UninstallHome, NeverTheRootOrTheUserHomeOrAbove) {
  TempDir dir;
  testing::FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  fake.home = dir.path() / "user";
  fs::create_directories(dir.path() / "user");
  fs::create_directory_symlink(dir.path() / "user", dir.path() / "link-to-user");
  const struct {
    fs::path home;
    bool removable;
  } cases[] = {
      {"", false},
      {"/", false},
      {"/tmp/..", false},
      {dir.path() / "user", false},
      {dir.path() / "user/", false},
      {dir.path() / "user/../user", false},
      {dir.path() / "link-to-user", false},
      {dir.path(), false},
      {dir.path() / "user/Library/Application Support/Korvane", true},
      {dir.path() / "home", true},
      {".korvane", true},
  };
  for (const auto& c : cases) EXPECT_EQ(app_home_is_removable(c.home), c.removable) << c.home;
}

// A HOME that is no absolute path is no home folder: the guard does not take it against the
// working folder, where it would stand for some folder below wherever the app was started.
TEST(UninstallHome, ARelativeHomeIsNoHome) {
  TempDir dir;
  testing::FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  testing::ScopedWorkingFolder working(dir.path() / "started-here");
  ASSERT_TRUE(working.entered());
  for (const char* relative : {"user", ".", "user/.."}) {
    SCOPED_TRACE(relative);
    fake.home = fs::path(relative);
    fs::create_directories(dir.path() / "started-here" / relative);
    EXPECT_TRUE(app_home_is_removable(dir.path() / "started-here"));
    EXPECT_TRUE(app_home_is_removable(dir.path()));
    EXPECT_FALSE(app_home_is_removable("/"));
  }
}

// An app home holding every entry the app keeps, some of them with content, plus the user's
// own files when asked.
class AppHomeRemoval : public ::testing::Test {
 protected:
  // The uninstall writes no log file once it removes the home; nor do these tests.
  AppHomeRemoval() {
    fake.home = dir.path() / "user";
    fs::create_directories(*fake.home);
    set_log_file_writes(false);
  }
  ~AppHomeRemoval() override { set_log_file_writes(true); }
  void fill_with_app_files(const fs::path& home) {
    for (std::string_view name : kAppHomeEntries) touch(home / name);
    for (const char* name : {"outbox", "addons", "update"}) fs::remove(home / name);
    for (const char* name : {"outbox/pending/a.json.gz", "outbox/sent/b.json.gz", "outbox/.c.json.gz.tmp",
                             "addons/VI-Divav.zip", "addons/VI-Divav.json", "update/Korvane.zip",
                             "update/unpacked/Korvane.app/Contents/MacOS/Korvane"})
      touch(home / name);
  }
  void add_user_files(const fs::path& home) {
    TempDir::write(home / "taxes.pdf", "mine");
    TempDir::write(home / "WoW screenshots/1.png", "mine");
    TempDir::write(home / "settings.json.old", "mine");
    TempDir::write(home / ".hidden", "mine");
    TempDir::write(home / "Outbox/letter.txt", "mine");  // another name than the app's outbox
  }
  const std::set<std::string> user_files = {"taxes.pdf", "WoW screenshots", "WoW screenshots/1.png",
                                            "settings.json.old", ".hidden", "Outbox", "Outbox/letter.txt"};

  TempDir dir;
  testing::FakePlatform fake;
  platform::ScopedPlatform scope{fake};
};

TEST_F(AppHomeRemoval, AHomeOfTheAppsOwnFilesGoesWhole) {
  const fs::path home = dir.path() / "Korvane";
  fill_with_app_files(home);
  EXPECT_EQ(remove_app_home(home), std::nullopt);
  EXPECT_FALSE(something_at(home));
  EXPECT_TRUE(fs::exists(dir.path() / "user"));
}

TEST_F(AppHomeRemoval, OtherFilesStayAndSoDoesTheFolder) {
  const fs::path documents = dir.path() / "user/Documents";
  fill_with_app_files(documents);
  add_user_files(documents);
  EXPECT_EQ(remove_app_home(documents), fs::canonical(documents));
  EXPECT_EQ(tree_of(documents), user_files);
}

TEST_F(AppHomeRemoval, AHomeThatIsALinkIsFollowedOnceAndNoEntryLinkIsFollowed) {
  const fs::path documents = dir.path() / "user/Documents";
  fill_with_app_files(documents);
  add_user_files(documents);
  // An entry of the app's names that is a link goes as the link; what it points to stays.
  const fs::path elsewhere = dir.path() / "user/Projects";
  TempDir::write(elsewhere / "code.cpp", "mine");
  remove_tree(documents / "outbox");
  fs::create_directory_symlink(elsewhere, documents / "outbox");
  fs::remove(documents / "app.log");
  fs::create_symlink(elsewhere / "code.cpp", documents / "app.log");
  const fs::path link = dir.path() / "kv-home";
  fs::create_directory_symlink(documents, link);

  EXPECT_EQ(remove_app_home(link), fs::canonical(documents));
  EXPECT_EQ(tree_of(documents), user_files);
  EXPECT_EQ(TempDir::read(elsewhere / "code.cpp"), "mine");
  EXPECT_TRUE(fs::is_symlink(link));

  // A link to a folder of the app's own files only: the folder goes, and the link with it.
  const fs::path own = dir.path() / "data/Korvane";
  fill_with_app_files(own);
  const fs::path own_link = dir.path() / "user/kv";
  fs::create_directory_symlink(own, own_link);
  EXPECT_EQ(remove_app_home(own_link), std::nullopt);
  EXPECT_FALSE(something_at(own));
  EXPECT_FALSE(something_at(own_link));
  EXPECT_TRUE(fs::exists(dir.path() / "data"));
}

TEST_F(AppHomeRemoval, WhatIsNoFolderOrMayNeverBeRemovedIsLeftAlone) {
  // A file named as the home is not the app's folder.
  const fs::path file = dir.path() / "user/notes.txt";
  TempDir::write(file, "mine");
  EXPECT_EQ(remove_app_home(file), std::nullopt);
  EXPECT_EQ(TempDir::read(file), "mine");
  EXPECT_EQ(remove_app_home(dir.path() / "nowhere"), std::nullopt);

  // The user's home itself: not even the app's names go from there.
  const fs::path user = dir.path() / "user";
  fill_with_app_files(user);
  fs::create_directories(user / "Documents");
  const auto before = tree_of(user);
  EXPECT_EQ(remove_app_home(user), fs::canonical(user));
  EXPECT_EQ(remove_app_home(user / "Documents/.."), fs::canonical(user));
  EXPECT_EQ(remove_app_home(dir.path()), fs::canonical(dir.path()));
  EXPECT_EQ(tree_of(user), before);
}

// The names removed are the names the app's writers use.
TEST_F(AppHomeRemoval, TheNamesAreTheWritersNames) {
  const fs::path home = dir.path() / "Korvane";
  fake.set_env("KV_HOME", home.string());
  const std::vector<fs::path> written = {
      settings_path(),
      temp_sibling(settings_path()),
      fs::path(settings_path().string() + ".broken"),
      fs::path(settings_path().string() + ".broken.tmp"),
      state_path(),
      temp_sibling(state_path()),
      fs::path(state_path().string() + ".broken"),
      fs::path(state_path().string() + ".broken.tmp"),
      control_file_path(),
      temp_sibling(control_file_path()),
      home / "app.log",
      home / "app.log.1",
      home / "instance.lock",
      home / kParserDataFileName,
      temp_sibling(home / kParserDataFileName),
      outbox_dir(home),
      addon_cache_dir(),
      update_work_dir(),
  };
  std::set<std::string> expected, names;
  for (const fs::path& p : written) {
    EXPECT_EQ(p.parent_path(), home) << p;
    expected.insert(p.filename().string());
  }
  for (std::string_view name : kAppHomeEntries) names.insert(std::string(name));
  EXPECT_EQ(names, expected);
}

// ---- the whole uninstall ------------------------------------------------------------------------

// The tree one uninstall runs in.
struct UninstallWorld : testing::AppHomeTest {
  UninstallWorld() {
    fake.set_env("KV_HOME", app_home().string());
    fake.set_env("KV_SECRETS_FILE", (dir.path() / "secrets.json").string());
    fake.places.system_applications = dir.path() / "Applications";
    fake.places.launcher_product_db = dir.path() / "no-product.db";
    fake.places.osascript = dir.path() / "osascript";
    // The stand-in dialog tool and the delayed bundle removal run for real.
    fake.real_processes = true;

    Settings s = Settings::defaults();
    s.wow_roots = {(dir.path() / "games").string()};
    TempDir::write(app_home() / "settings.json", serialize_settings(s));
    for (const char* name : {"state.json", "app.log", "outbox/sent/x.json.gz", "addons/VI-Divav.json"})
      touch(app_home() / name);
    TempDir::write(dir.path() / "secrets.json", R"({"private-key":"p","upload-key":"u"})");
    touch(launch_agent_path().value());
    touch(bundle() / "Contents/MacOS/Korvane");
    fake.executable = bundle() / "Contents/MacOS/Korvane";

    for (const char* client : {"_classic_era_", "_forever_"}) {
      const fs::path folder = dir.path() / "games" / client;
      for (const char* addon : {"VI-Divav", "VA-Dodov", "Details"}) touch(folder / "Interface/AddOns" / addon / "a.toc");
      touch(folder / "WTF/Account/ACC/SavedVariables/VI-Divav.lua");
      touch(folder / "WTF/Account/ACC/Realm/Ann/SavedVariables/VA-Dodov.lua");
      touch(folder / "Logs/Korvane-archive/WoWCombatLog-1.txt.zst");
    }
  }
  ~UninstallWorld() { set_log_file_writes(true); }

  fs::path app_home() const { return dir.path() / "home"; }
  fs::path bundle() const { return dir.path() / "user/Applications" / kAppBundleName; }

  // The dialog tool answers the first question and the second as given, and OK to the rest.
  void answer(const std::string& first, const std::string& second) {
    TempDir::write(fake.places.osascript, fmt::format("#!/bin/sh\n"
                                                      "case \"$8\" in\n"
                                                      "  'Uninstall Korvane?'*) echo 'button returned:{}' ;;\n"
                                                      "  'Also delete'*) echo 'button returned:{}' ;;\n"
                                                      "  *) echo 'button returned:OK' ;;\n"
                                                      "esac\n",
                                                      first, second));
    ::chmod(fake.places.osascript.c_str(), 0755);
  }
  // Each dialog shown: whether it was a question, and its message.
  std::vector<std::pair<bool, std::string>> dialogs() const {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& call : fake.run_calls)
      if (call.size() == 10 && call[0] == fake.places.osascript.string())
        out.emplace_back(call[4] == kAskDefaultNoScript, call[8]);
    return out;
  }
  // A running copy that agrees to quit and goes.
  void run_a_copy(testing::TestService& copy) {
    testing::answer_as_running_copy(copy);
    copy_process.emplace();
    TempDir::write(app_home() / "control.json",
                   fmt::format(R"({{"pid": {}, "port": {}, "token": "t"}})", copy_process->pid(), copy.port()));
    copy.on("POST", "/api/quit", [this](const testing::RecordedRequest&) {
      fs::remove(app_home() / "control.json");
      copy_process->end();
      return testing::Reply::json(200, Json{{"ok", true}});
    });
  }
  std::optional<testing::KorvaneStandIn> copy_process;
  // Runs the uninstall; true when it ended the process (with status 0), false when it returned.
  bool run(bool quiet, AppState* app) {
    try {
      uninstall(quiet, app);
    } catch (const testing::ProcessEnded& ended) {
      EXPECT_EQ(ended.status, 0);
      return true;
    }
    return false;
  }
};

class Uninstall : public ::testing::Test, protected UninstallWorld {};

const std::pair<bool, std::string> kFirstQuestion{true, std::string(kUninstallQuestion)};
const std::pair<bool, std::string> kSecondQuestion{true, std::string(kDeleteSavedDataQuestion)};

TEST_F(Uninstall, EachWayOfAnswering) {
  const std::string removed_folders =
      "VI-Divav from _classic_era_; VA-Dodov from _classic_era_; VI-Divav from _forever_; VA-Dodov from _forever_";
  const std::string all_removed =
      "Korvane has been removed.\n\nRemoved: VI-Divav from _classic_era_; VA-Dodov from _classic_era_; 1 saved-data "
      "file(s) of VI-Divav in _classic_era_; 1 saved-data file(s) of VA-Dodov in _classic_era_; VI-Divav from "
      "_forever_; VA-Dodov from _forever_; 1 saved-data file(s) of VI-Divav in _forever_; 1 saved-data file(s) of "
      "VA-Dodov in _forever_.";
  const struct {
    const char* what;
    bool quiet, in_app;
    std::string first, second;  // the dialog tool's answers; empty: no tool
    std::vector<std::pair<bool, std::string>> dialogs;
    bool removes, deletes_saved_data;
  } cases[] = {
      {"quiet, command line", true, false, "Yes", "Yes", {}, true, false},
      {"quiet, in the app", true, true, "Yes", "Yes", {}, true, false},
      {"No, command line", false, false, "No", "Yes", {kFirstQuestion}, false, false},
      {"No, in the app", false, true, "No", "Yes", {kFirstQuestion}, false, false},
      // The first question is tried; the tool cannot be started, so its default No is the answer.
      {"no dialog tool, in the app", false, true, "", "", {kFirstQuestion}, false, false},
      {"Yes then No, command line",
       false,
       false,
       "Yes",
       "No",
       {kFirstQuestion, kSecondQuestion,
        {false, fmt::format("Korvane has been removed.\n\nRemoved: {}.\n\nYour saved addon data was kept in your WoW "
                            "folders.",
                            removed_folders)}},
       true,
       false},
      {"Yes then Yes, in the app",
       false,
       true,
       "Yes",
       "Yes",
       {kFirstQuestion, kSecondQuestion, {false, all_removed}},
       true,
       true},
      {"Yes then Yes, command line", false, false, "Yes", "Yes", {kFirstQuestion, kSecondQuestion, {false, all_removed}},
       true, true},
  };
  // What goes, relative to the test's tree (the bundle goes 3 s after the process ended).
  std::vector<std::string> removals = {"home", "user/Library/LaunchAgents/" + launch_agent_path().value().filename().string()};
  std::vector<std::string> saved_data;
  for (const char* client : {"_classic_era_", "_forever_"}) {
    for (const char* addon : {"VI-Divav", "VA-Dodov"})
      removals.push_back(fmt::format("games/{}/Interface/AddOns/{}", client, addon));
    saved_data.push_back(fmt::format("games/{}/WTF/Account/ACC/SavedVariables/VI-Divav.lua", client));
    saved_data.push_back(fmt::format("games/{}/WTF/Account/ACC/Realm/Ann/SavedVariables/VA-Dodov.lua", client));
    saved_data.push_back(fmt::format("games/{}/Logs/Korvane-archive", client));
  }
  const std::string bundle_rel = fs::relative(bundle(), dir.path()).string();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<UninstallWorld>();  // a tree of its own for each case
    UninstallWorld& world = *fresh;
    if (!c.first.empty()) world.answer(c.first, c.second);
    testing::TestService copy;
    world.run_a_copy(copy);
    auto app = std::make_shared<AppState>(Settings::defaults(), CommandChannel::make().first);
    const auto before = without(tree_of(world.dir.path()), {bundle_rel, "osascript"});

    const bool ended = world.run(c.quiet, c.in_app ? app.get() : nullptr);

    EXPECT_EQ(ended, c.removes);
    EXPECT_EQ(world.fake.end_process_calls, c.removes ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(world.dialogs(), c.dialogs);
    // A running copy is asked to quit only from the command line, once the user said Yes.
    EXPECT_EQ(copy.requests_to("/api/quit").size(), c.removes && !c.in_app ? 1u : 0u);
    EXPECT_EQ(app->uninstalling.load(), c.removes && c.in_app);

    std::vector<std::string> gone;
    if (c.removes) gone = removals;
    if (c.deletes_saved_data) gone.insert(gone.end(), saved_data.begin(), saved_data.end());
    // Whatever was asked to go went; nothing else did (the secrets file stays, emptied).
    EXPECT_EQ(without(tree_of(world.dir.path()), {bundle_rel, "osascript"}), without(before, gone));
    const SecretMap secrets = read_secrets_file(world.dir.path() / "secrets.json");
    EXPECT_EQ(secrets.size(), c.removes ? 0u : 2u);
    EXPECT_EQ(world.fake.launchctl_calls.size(), c.removes ? 1u : 0u);
    if (c.removes) {
      EXPECT_EQ(world.fake.launchctl_calls[0],
                (std::vector<std::string>{"bootout", fmt::format("gui/{}/{}", world.fake.uid, kBundleId)}));
    }
    const std::vector<std::vector<std::string>> scheduled = {
        {"/bin/sh", "-c", "sleep 3; rm -rf -- \"$1\"", "sh", world.bundle().string()}};
    EXPECT_EQ(world.fake.spawn_calls, c.removes ? scheduled : std::vector<std::vector<std::string>>{});
    if (c.removes) {
      // A line logged later, by any thread, does not bring the home folder back.
      log_line(kInfo, "after the uninstall");
      EXPECT_FALSE(fs::exists(world.app_home()));
    }
    set_log_file_writes(true);
  }
}

TEST_F(Uninstall, AHomeWithOtherFilesIsKeptAndTheSummaryAndTheLogSaySo) {
  answer("Yes", "No");
  TempDir::write(app_home() / "mine.txt", "mine");
  EXPECT_TRUE(run(false, nullptr));
  EXPECT_EQ(tree_of(app_home()), std::set<std::string>{"mine.txt"});
  const std::string kept =
      fmt::format("The folder {} was kept: it holds files that are not Korvane's.", fs::canonical(app_home()).string());
  ASSERT_FALSE(dialogs().empty());
  EXPECT_TRUE(dialogs().back().second.ends_with("folders.\n\n" + kept)) << dialogs().back().second;
  const LogRingGuard ring = lock_log_ring();
  EXPECT_TRUE(std::any_of(ring.lines.begin(), ring.lines.end(),
                          [&](const std::string& line) { return line.ends_with("INFO  " + kept); }));
  // Nothing was written into the folder that stays.
  EXPECT_FALSE(fs::exists(app_home() / "app.log"));
}

TEST_F(Uninstall, TheBundleAroundTheExecutableElseTheInstalledOneElseNothing) {
  answer("Yes", "No");
  const fs::path elsewhere = dir.path() / "Downloads/Korvane.app";
  touch(elsewhere / "Contents/MacOS/Korvane");
  const struct {
    std::optional<fs::path> executable;
    bool installed;
    std::optional<fs::path> removed;
  } cases[] = {
      {elsewhere / "Contents/MacOS/Korvane", true, elsewhere},
      {dir.path() / "build/korvane", true, bundle()},
      {dir.path() / "build/korvane", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    fake.executable = c.executable;
    if (!c.installed) remove_tree(bundle());
    fake.spawn_calls.clear();
    fake.real_processes = false;  // these bundles stay, to be looked at
    EXPECT_THROW(uninstall(true, nullptr), testing::ProcessEnded);
    fake.real_processes = true;
    if (c.removed) {
      ASSERT_EQ(fake.spawn_calls.size(), 1u);
      EXPECT_EQ(fake.spawn_calls[0].back(), c.removed->string());
    } else {
      EXPECT_TRUE(fake.spawn_calls.empty());
    }
  }
}

TEST_F(Uninstall, WithoutAHomeFolderNoBundleIsLookedForInTheWorkingFolder) {
  fake.executable = dir.path() / "build/korvane";
  // What a relative place would name: a copy below the working folder, which is not ours to remove.
  testing::ScopedWorkingFolder work(dir.path() / "work");
  ASSERT_TRUE(work.entered());
  const std::vector<fs::path> not_ours = {
      dir.path() / "work/Applications/Korvane.app/Contents/MacOS/Korvane",
      dir.path() / "work/rel/Applications/Korvane.app/Contents/MacOS/Korvane",
      dir.path() / "work/Library/LaunchAgents" / (std::string(kBundleId) + ".plist"),
      dir.path() / "work/rel/Library/LaunchAgents" / (std::string(kBundleId) + ".plist"),
  };
  for (const fs::path& file : not_ours) touch(file);
  const fs::path for_everyone = fake.places.system_applications / kAppBundleName;
  // No home known, or a HOME that is empty or relative: none of them is a home folder.
  const struct {
    const char* name;
    std::optional<fs::path> home;
    bool installed_for_everyone;
  } cases[] = {
      {"no home, nothing installed for everyone", std::nullopt, false},
      {"no home, installed for everyone", std::nullopt, true},
      {"an empty HOME, nothing installed for everyone", fs::path(""), false},
      {"an empty HOME, installed for everyone", fs::path(""), true},
      {"a relative HOME, nothing installed for everyone", fs::path("rel"), false},
      {"a relative HOME, installed for everyone", fs::path("rel"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.home = c.home;
    remove_tree(fake.places.system_applications);
    if (c.installed_for_everyone) touch(for_everyone / "Contents/MacOS/Korvane");
    fake.spawn_calls.clear();
    fake.real_processes = false;  // nothing is really removed
    EXPECT_THROW(uninstall(true, nullptr), testing::ProcessEnded);
    fake.real_processes = true;
    if (c.installed_for_everyone) {
      ASSERT_EQ(fake.spawn_calls.size(), 1u);
      EXPECT_EQ(fake.spawn_calls[0].back(), for_everyone.string());
    } else {
      EXPECT_TRUE(fake.spawn_calls.empty());
    }
    for (const fs::path& file : not_ours) EXPECT_TRUE(fs::exists(file)) << file;
  }
}

// KV_SECRETS_FILE in the home folder: the file (emptied by then) and its temporary sibling are the
// app's own, so they do not keep the folder, or make the summary call it the user's.
TEST_F(Uninstall, ASecretsFileInTheHomeGoesWithIt) {
  const std::string done_summary =
      "Korvane has been removed.\n\nRemoved: VI-Divav from _classic_era_; VA-Dodov from _classic_era_; VI-Divav from "
      "_forever_; VA-Dodov from _forever_.\n\nYour saved addon data was kept in your WoW folders.";
  const struct {
    const char* name;
    bool quiet;
    const char* named_through;  // the folder KV_SECRETS_FILE names the file in, below the test's tree
    bool user_file;
  } cases[] = {
      {"quiet", true, "home", false},
      {"with the questions", false, "home", false},
      {"named through a link to the home", true, "home-link", false},
      {"beside a file of the user's", false, "home", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<UninstallWorld>();
    UninstallWorld& world = *fresh;
    const fs::path root = world.dir.path();
    fs::create_directory_symlink(world.app_home(), root / "home-link");
    const fs::path secrets = root / c.named_through / "secrets.json";
    world.fake.set_env("KV_SECRETS_FILE", secrets.string());
    TempDir::write(secrets, R"({"private-key":"p","upload-key":"u"})");
    TempDir::write(temp_sibling(secrets), "{}");  // left by a write that was cut short
    // The copy kept of an earlier secrets file that could not be read, secrets and all.
    TempDir::write(broken_copy_path(secrets), R"({"private-key":"old")");
    TempDir::write(broken_copy_temp_path(secrets), R"({"private-key")");
    if (c.user_file) TempDir::write(world.app_home() / "mine.txt", "mine");
    world.answer("Yes", "No");
    const std::string kept = fmt::format("\n\nThe folder {} was kept: it holds files that are not Korvane's.",
                                         fs::canonical(world.app_home()).string());

    EXPECT_TRUE(world.run(c.quiet, nullptr));

    if (c.user_file) {
      EXPECT_EQ(tree_of(world.app_home()), std::set<std::string>{"mine.txt"});
    } else {
      EXPECT_FALSE(something_at(world.app_home()));
    }
    // The secrets file elsewhere, no longer the store, is not touched.
    EXPECT_EQ(read_secrets_file(root / "secrets.json").size(), 2u);
    if (!c.quiet) {
      const auto shown = world.dialogs();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().second, c.user_file ? done_summary + kept : done_summary);
    }
    set_log_file_writes(true);
  }
}

TEST_F(Uninstall, TheDelayedRemovalTakesTheBundleAfterThreeSeconds) {
  EXPECT_THROW(uninstall(true, nullptr), testing::ProcessEnded);
  const auto scheduled = std::chrono::steady_clock::now();
  EXPECT_TRUE(fs::exists(bundle()));
  while (fs::exists(bundle()) && std::chrono::steady_clock::now() - scheduled < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, std::chrono::milliseconds(2500));
  EXPECT_TRUE(fs::exists(bundle().parent_path()));
}

TEST_F(Uninstall, TheThreadBodyLetsGoOfTheAppWhenTheUserDeclines) {
  answer("No", "No");
  auto app = std::make_shared<AppState>(Settings::defaults(), CommandChannel::make().first);
  auto copy = app;
  uninstall_thread_body(std::move(copy));
  EXPECT_EQ(app.use_count(), 1);
  EXPECT_FALSE(app->uninstalling.load());
  EXPECT_EQ(dialogs(), (std::vector<std::pair<bool, std::string>>{kFirstQuestion}));
  EXPECT_TRUE(fs::exists(app_home() / "settings.json"));

  answer("Yes", "No");
  EXPECT_THROW(uninstall_thread_body(app), testing::ProcessEnded);
  EXPECT_TRUE(app->uninstalling.load());
  EXPECT_FALSE(fs::exists(app_home()));
  // The app's settings can no longer be saved into the removed home.
  auto saved = app->save_settings(Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kUninstallingText);
  EXPECT_FALSE(fs::exists(app_home()));
}

// ---- the engine while the app uninstalls itself ----------------------------------------------

class UninstallingEngine : public ::testing::Test, protected testing::EngineFixture {};

TEST_F(UninstallingEngine, RunsNoPassSavesNoStateAndDropsCommands) {
  const auto packages = builtin_addon_packages();
  for (const bool uninstalling : {false, true}) {
    SCOPED_TRACE(uninstalling ? "uninstalling" : "running");
    remove_tree(client_folder());
    fs::create_directories(client_folder() / "WTF");
    fs::remove(home() / "state.json");
    auto& c = start();
    c.addon_packages = [&] { return packages; };
    app->uninstalling = uninstalling;
    c.installs_scanned_at = 7;
    for (auto kind : {EngineCommand::Kind::Rescan, EngineCommand::Kind::SettingsChanged, EngineCommand::Kind::Quit})
      sender->send(EngineCommand::of(kind));

    run_engine(c);

    // The loop still ends on Quit; only without the flag did it pass, save and handle commands.
    EXPECT_EQ(fs::exists(home() / "state.json"), !uninstalling);
    EXPECT_EQ(c.installs.empty(), uninstalling);
    EXPECT_EQ(app->status_snapshot().phase.empty(), uninstalling);
    EXPECT_EQ(c.installs_scanned_at == 7, uninstalling);
    if (!packages.empty()) {
      EXPECT_EQ(fs::exists(client_folder() / "Interface/AddOns" / std::string(kStatsAddon)), !uninstalling);
    }

    // Steps and saves asked for directly do nothing either.
    c.installs.clear();
    c.installs_scanned_at = 0;
    fs::remove(home() / "state.json");
    remove_tree(client_folder() / "Interface");
    work_pass(c);
    install_addons_now(c);
    c.save_state(true);
    EXPECT_EQ(fs::exists(home() / "state.json"), !uninstalling);
    EXPECT_EQ(c.installs.empty(), uninstalling);
    if (!packages.empty()) {
      EXPECT_EQ(fs::exists(client_folder() / "Interface/AddOns" / std::string(kStatsAddon)), !uninstalling);
    }
  }
}

}  // namespace
}  // namespace kv
