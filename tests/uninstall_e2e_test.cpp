// The built app's --uninstall in a temporary tree standing in for the user's computer: HOME with
// its Applications folder (the installed bundle and a game installation with both addons and
// saved data), Library/LaunchAgents, the app home and the secrets file. It removes what it put
// there and nothing else.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "core/json.hpp"
#include "install/install.hpp"
#include "settings/settings.hpp"
#include "support/child.hpp"
#include "support/raw_http.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::tree_of;
using testing::without;


class UninstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/Applications")) GTEST_SKIP() << "/Applications exists on this machine";
    const fs::path games = dir.path() / "user/Applications/World of Warcraft";
    for (const char* client : {"_classic_era_", "_forever_"}) {
      const fs::path folder = games / client;
      for (const char* addon : {"VI-Divav", "VA-Dodov", "Details"})
        TempDir::write(folder / "Interface/AddOns" / addon / (std::string(addon) + ".toc"), "## Version: 1\n");
      TempDir::write(folder / "WTF/Account/ACC/SavedVariables/VI-Divav.lua", "KorvaneDB = {}\n");
      TempDir::write(folder / "WTF/Account/ACC/SavedVariables/VI-Divav.lua.bak", "KorvaneDB = {}\n");
      TempDir::write(folder / "WTF/Account/ACC/Realm/Ann/SavedVariables/VA-Dodov.lua", "TarnwickDB = {}\n");
      TempDir::write(folder / "Logs/Korvane-archive/WoWCombatLog-1.txt.zst", "z");
      TempDir::write(folder / "Logs/WoWCombatLog.txt", "log\n");
    }
    TempDir::write(dir.path() / "user/Applications/Korvane.app/Contents/MacOS/Korvane", "app");
    TempDir::write(dir.path() / "user/Library/LaunchAgents" / (std::string(kBundleId) + ".plist"), "<plist/>");
    TempDir::write(dir.path() / "user/notes.txt", "mine");
    for (const char* name : {"settings.json", "state.json", "app.log", "outbox/sent/x.json.gz", "addons/a.json"})
      TempDir::write(dir.path() / "home" / name, "{}");
    TempDir::write(dir.path() / "secrets.json", R"({"private-key":"p","upload-key":"u"})");
  }
  std::map<std::string, std::string> env() const {
    return {{"KV_HOME", (dir.path() / "home").string()},
            {"KV_SECRETS_FILE", (dir.path() / "secrets.json").string()},
            {"HOME", (dir.path() / "user").string()}};
  }

  TempDir dir;
};

TEST_F(UninstallEndToEnd, QuietRemovesWhatTheAppPutThereAndNothingElse) {
  const fs::path bundle = dir.path() / "user/Applications/Korvane.app";
  const auto before = tree_of(dir.path());

  Child app(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env());
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_for(30s), 0);

  std::vector<std::string> gone = {"home", "user/Library/LaunchAgents/" + std::string(kBundleId) + ".plist"};
  for (const char* client : {"_classic_era_", "_forever_"})
    for (const char* addon : {"VI-Divav", "VA-Dodov"})
      gone.push_back(fmt::format("user/Applications/World of Warcraft/{}/Interface/AddOns/{}", client, addon));
  // The bundle goes 3 s after the process ended, by a shell left behind.
  EXPECT_TRUE(fs::exists(bundle));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(bundle) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  gone.push_back("user/Applications/Korvane.app");
  // Saved data, its backups and the combat-log archive stay; the secrets file stays, emptied.
  EXPECT_EQ(tree_of(dir.path()), without(before, gone));
  EXPECT_EQ(TempDir::read(dir.path() / "secrets.json"), "{}");
}

// The secrets file in the app home is one of the app's own files: the home goes whole.
TEST_F(UninstallEndToEnd, ASecretsFileInTheHomeGoesWithTheHome) {
  fs::remove(dir.path() / "secrets.json");
  const fs::path secrets = dir.path() / "home/secrets.json";
  TempDir::write(secrets, R"({"private-key":"p","upload-key":"u"})");
  auto e = env();
  e["KV_SECRETS_FILE"] = secrets.string();

  Child app(KV_BINARY_PATH, {"--uninstall", "--quiet"}, e);
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_for(30s), 0);

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "home")));
}

// KV_HOME at a folder that also holds the user's own files.
class UninstallSharedHome : public UninstallEndToEnd {
 protected:
  fs::path documents() const { return dir.path() / "user/Documents"; }
  std::map<std::string, std::string> env_with_home(const std::string& home) const {
    auto e = env();
    e["KV_HOME"] = home;
    e["KV_LOG_STDERR"] = "1";
    return e;
  }
  // The user's files, and the app's as a run of the app leaves them, with the names of its
  // temporary files and damaged-file copies beside them.
  void fill(const std::string& home_as_set) {
    for (const char* name : {"taxes.pdf", "Screenshots/1.png", "settings.json.old", "Outbox/letter.txt", ".hidden"})
      TempDir::write(documents() / name, "mine");
    fs::remove_all(dir.path() / "home");
    Settings s = Settings::defaults();
    s.api_base = "http://127.0.0.1:1";
    s.autostart = false;
    TempDir::write(documents() / "settings.json", serialize_settings(s));
    {
      Child app(KV_BINARY_PATH, {"--background"}, env_with_home(home_as_set));
      ASSERT_TRUE(app.started());
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!fs::exists(documents() / "control.json") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(fs::exists(documents() / "control.json")) << app.err();
      app.write_stdin("quit\n");
      ASSERT_EQ(app.wait_for(20s), 0) << app.err();
    }
    for (const char* name : {"settings.tmp", "settings.json.broken", "settings.json.broken.tmp", "state.tmp",
                             "state.json.broken", "state.json.broken.tmp", "control.tmp", "app.log.1",
                             "parser-data.json", "parser-data.tmp", "outbox/pending/x.json.gz", "addons/a.json",
                             "update/Korvane.zip", "instance.lock"})
      TempDir::write(documents() / name, "{}");
  }
  const std::set<std::string> user_files = {"taxes.pdf", "Screenshots", "Screenshots/1.png", "settings.json.old",
                                            "Outbox", "Outbox/letter.txt", ".hidden"};
};

TEST_F(UninstallSharedHome, OnlyTheAppsFilesGoAndTheFolderIsKept) {
  fill(documents().string());
  ASSERT_TRUE(fs::exists(documents() / "app.log"));
  ASSERT_TRUE(fs::exists(documents() / "state.json"));
  const auto outside = without(tree_of(dir.path()), {"user/Documents", "user/Applications", "user/Library"});

  Child app(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env_with_home(documents().string()));
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_for(30s), 0);

  EXPECT_EQ(tree_of(documents()), user_files);
  for (const char* name : {"taxes.pdf", "Screenshots/1.png", "settings.json.old", "Outbox/letter.txt", ".hidden"})
    EXPECT_EQ(TempDir::read(documents() / name), "mine") << name;
  EXPECT_EQ(without(tree_of(dir.path()), {"user/Documents", "user/Applications", "user/Library"}), outside);
  EXPECT_NE(app.err().find(fmt::format("The folder {} was kept: it holds files that are not Korvane's.",
                                       fs::canonical(documents()).string())),
            std::string::npos)
      << app.err();
}

TEST_F(UninstallSharedHome, AHomeThatIsALinkOrRelativeLeadsToTheSameFolderAndNoFurther) {
  // KV_HOME a link to the folder; the app's outbox there a link to more of the user's files.
  const fs::path link = dir.path() / "kv-home";
  fs::create_directory_symlink(documents(), link);
  fill(link.string());
  TempDir::write(dir.path() / "user/Projects/code.cpp", "mine");
  fs::remove_all(documents() / "outbox");
  fs::create_directory_symlink(dir.path() / "user/Projects", documents() / "outbox");

  Child app(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env_with_home(link.string()));
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_for(30s), 0);
  EXPECT_EQ(tree_of(documents()), user_files);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(TempDir::read(dir.path() / "user/Projects/code.cpp"), "mine");

  // A relative KV_HOME is the folder below the working folder, as the app used it.
  fill(documents().string());
  Child relative("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" --uninstall --quiet", "sh",
                             (dir.path() / "user").string(), KV_BINARY_PATH},
                 env_with_home("Documents"));
  ASSERT_TRUE(relative.started());
  EXPECT_EQ(relative.wait_for(30s), 0) << relative.err();
  EXPECT_EQ(tree_of(documents()), user_files);
  EXPECT_EQ(TempDir::read(dir.path() / "user/Projects/code.cpp"), "mine");
}

TEST_F(UninstallEndToEnd, WithoutADialogToolTheQuestionIsAnsweredNo) {
  if (fs::exists("/usr/bin/osascript")) GTEST_SKIP() << "this machine has a dialog tool";
  const auto before = tree_of(dir.path());
  const std::string secrets = TempDir::read(dir.path() / "secrets.json");

  Child app(KV_BINARY_PATH, {"--uninstall"}, env());
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_for(30s), 0);
  // The terminal is told why, and the way without questions.
  EXPECT_NE(app.err().find(fmt::format("{}\n", kUninstallWithoutQuestionsText)), std::string::npos) << app.err();

  std::this_thread::sleep_for(3500ms);  // no delayed removal either
  EXPECT_EQ(tree_of(dir.path()), before);
  EXPECT_EQ(TempDir::read(dir.path() / "secrets.json"), secrets);
}

TEST_F(UninstallEndToEnd, FromThePageOrTheMenuWithoutADialogToolTheAppGoesOn) {
  if (fs::exists("/usr/bin/osascript")) GTEST_SKIP() << "this machine has a dialog tool";
  Settings s = Settings::defaults();
  s.api_base = "http://127.0.0.1:1";
  s.autostart = false;
  TempDir::write(dir.path() / "home/settings.json", serialize_settings(s));
  Child app(KV_BINARY_PATH, {"--background"}, env());
  ASSERT_TRUE(app.started());
  const fs::path control = dir.path() / "home/control.json";
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(control) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(control)) << app.err();
  const Json file = Json::parse(TempDir::read(control));
  const auto port = file["port"].get<std::uint16_t>();
  const std::string token = file["token"].get<std::string>();
  auto request = [&](std::string_view method, std::string_view path) {
    return testing::raw_exchange(
        port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n",
                          method, path, port, token));
  };
  // The first pass has put the addons in place and shown its status.
  until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const auto state = request("GET", "/api/state");
    const Json body = Json::parse(state.body, nullptr, false);
    if (body.is_object() && !body["status"]["phase"].get<std::string>().empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto outside_home = without(tree_of(dir.path()), {"home"});
  const std::string secrets = TempDir::read(dir.path() / "secrets.json");

  // The page is told that no question can be shown, and the way without them; nothing starts.
  const auto started = request("POST", "/api/uninstall");
  EXPECT_EQ(started.status, 400);
  EXPECT_EQ(started.body, dump_compact(Json{{"error", std::string(kUninstallWithoutQuestionsText)}}));
  std::this_thread::sleep_for(2s);

  // The app runs on, answers, and nothing went.
  EXPECT_FALSE(app.wait_for(0ms).has_value());
  EXPECT_EQ(request("GET", "/api/state").status, 200);
  EXPECT_EQ(without(tree_of(dir.path()), {"home"}), outside_home);
  EXPECT_EQ(TempDir::read(dir.path() / "secrets.json"), secrets);
  EXPECT_TRUE(fs::exists(dir.path() / "home/settings.json"));

  // The same from the menu's "Uninstall Korvane..." item.
  app.write_stdin("uninstall korvane...\n");
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(app.wait_for(0ms).has_value());
  EXPECT_EQ(request("GET", "/api/state").status, 200);
  EXPECT_EQ(without(tree_of(dir.path()), {"home"}), outside_home);
  EXPECT_EQ(TempDir::read(dir.path() / "secrets.json"), secrets);
  app.write_stdin("quit\n");
  EXPECT_EQ(app.wait_for(10s), 0);
  const std::string log = TempDir::read(dir.path() / "home/app.log");
  EXPECT_EQ(log.find("thread uninstall failed"), std::string::npos);
  // Both asks are in the log: the page's and the menu's.
  std::size_t said = 0;
  for (std::size_t at = log.find(kUninstallWithoutQuestionsText); at != std::string::npos;
       at = log.find(kUninstallWithoutQuestionsText, at + 1))
    ++said;
  EXPECT_EQ(said, 2u);
}

}  // namespace
}  // namespace kv
