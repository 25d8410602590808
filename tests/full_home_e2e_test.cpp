// The built app with its home on a small file system of its own, filled while the game writes its
// data and freed afterwards: the documents the full disk turned away (the stats file's, a
// levelling file's and those of a raid log that grows meanwhile) go up once there is room, each
// once, without the files changing and without Upload now; and a control.json the full disk
// turned away is written once there is room. Mounting needs the right to mount
// (root); without it the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/constants.hpp"
#include "main/instance.hpp"
#include "support/app_end_to_end.hpp"
#include "support/raid_log.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

using testing::Child;
using testing::EngineFixture;
using testing::TempDir;
using testing::Upload;

class FullHome : public testing::AppEndToEndTest {
 protected:
  void SetUp() override {
    home_ = dir.path() / "home";
    std::filesystem::create_directories(home_);
    if (::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    mounted_ = true;
    AppEndToEndTest::SetUp();
  }
  void TearDown() override {
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }

  // Writes a file that takes every byte left on the home's file system.
  void fill_home() const {
    const int fd = ::open((home_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
  std::filesystem::path home_;
  bool mounted_ = false;
};

TEST_F(FullHome, WhatTheFullDiskTurnedAwayGoesUpOnceThereIsRoom) {
  // A game client "runs" in the installation, so the engine looks again every 10 s.
  const auto client_exe = client_folder() / "World of Warcraft.app/Contents/MacOS/World of Warcraft";
  std::filesystem::create_directories(client_exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", client_exe);
  Child game(client_exe.string(), {"120"});
  // Every character shares its levelling by the site's settings, fetched at start.
  service.set_site_settings(Json{{"rev", 4}, {"defaults", {{"levelling", true}}}});

  // The installation is found at start; its stats file comes once the disk is full.
  std::filesystem::create_directories(stats_path().parent_path());
  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home_ / "control.json"); }, std::chrono::seconds(20)));
  // The site's settings are kept before the disk fills, so the documents are built with them.
  ASSERT_TRUE(wait_until([&] { return load_settings_at(home_ / "settings.json").site.has_value(); },
                         std::chrono::seconds(20)));
  fill_home();
  write_stats(TempDir::read(testing::kStatsFixture));
  const auto speed = client_folder() / "WTF/Account/ACC/Firemaw/Aelwyn/SavedVariables/VA-Dodov.lua";
  TempDir::write(speed, "TarnwickDB = { [\"splits\"] = { [1] = { [\"played\"] = 60, [\"total\"] = 600 } } }\n");
  EngineFixture::set_mtime(speed, now_unix() - 30);
  // The raid's log, as the game writes it: 4 pulls, then 7 while the disk is still full.
  const std::string raid = testing::generate_raid_log(1'000'000, 7, 2000);
  const std::vector<std::size_t> cuts = testing::pull_ends(raid);
  ASSERT_GE(cuts.size(), 7u);
  const auto log = client_folder() / "Logs/WoWCombatLog-103026_193000.txt";
  TempDir::write(log, std::string_view(raid).substr(0, cuts[3]));

  // Built and turned away, and the status says so.
  const std::string no_space = std::strerror(ENOSPC);
  Json waiting;
  // The error shows while the pass runs, the phase at its end.
  const auto shows_the_fault = [&] {
    waiting = app_status();
    return waiting.value("last_error", Json()).is_string() &&
           waiting["last_error"].get<std::string>().find(no_space) != std::string::npos &&
           waiting.value("phase", "") == "Waiting";
  };
  EXPECT_TRUE(wait_until(shows_the_fault, std::chrono::seconds(30))) << waiting.dump();
  // The log grows while the disk is still full, and a pass or two read it so.
  TempDir::write(log, std::string_view(raid).substr(0, cuts[6]));
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_TRUE(shows_the_fault()) << waiting.dump();
  EXPECT_EQ(waiting.value("detail", ""), "VI-Divav data, VA-Dodov data and combat-log summaries waiting to be queued");
  EXPECT_TRUE(uploads().empty());

  std::filesystem::remove(home_ / "filler");
  std::set<Upload> expected = expected_documents();
  ASSERT_FALSE(expected.empty());
  const auto pulls_sent = [&] {
    std::multiset<std::string> keys;
    for (const auto& r : service.requests_to("/api/upload")) {
      const Json env = r.json();
      if (env["kind"] == "pull-summaries")
        for (const Json& p : env["payload"]["pulls"]) keys.insert(p["pull_key"].get<std::string>());
    }
    return keys;
  };
  const auto levelling_sent = [&] {
    const auto sent = uploads();
    return std::count_if(sent.begin(), sent.end(), [](const Upload& u) { return u.kind == "levelling"; });
  };
  const auto stats_uploads = [&] {
    std::multiset<Upload> out;
    for (const Upload& u : uploads())
      if (u.kind != "levelling" && u.kind != "pull-summaries") out.insert(u);
    return out;
  };
  // Each source goes at its own next try, which a longer wait for the queue puts further off.
  EXPECT_TRUE(wait_until(
      [&] {
        return stats_uploads().size() >= expected.size() && levelling_sent() >= 1 && pulls_sent().size() >= 7 &&
               files_in("") == 0;
      },
      std::chrono::seconds(90)));
  const std::multiset<Upload> stats_sent = stats_uploads();
  EXPECT_EQ(std::set<Upload>(stats_sent.begin(), stats_sent.end()), expected);
  EXPECT_EQ(stats_sent.size(), expected.size()) << "each document once";
  EXPECT_EQ(levelling_sent(), 1);
  const auto pulls = pulls_sent();
  EXPECT_EQ(pulls.size(), 7u) << "every pull the log closed";
  EXPECT_EQ(std::set<std::string>(pulls.begin(), pulls.end()).size(), pulls.size()) << "no pull in two documents";
  EXPECT_TRUE(wait_until([&] { return !app_status().contains("last_error") || app_status()["last_error"].is_null(); },
                         std::chrono::seconds(20)));
  quit(*app);
}

// Started while its home is full, the app cannot write its control.json, and the previous run's
// stays, naming a port nobody serves: a second start cannot reach the app, and ends without an
// engine of its own. Once there is room, the next pass writes control.json, and a second start
// hands over to the app.
TEST_F(FullHome, AControlFileTheFullDiskTurnedAwayIsWrittenOnceThereIsRoom) {
  const int dead_port = [] {
    testing::TestService gone;
    const int port = gone.port();
    gone.stop();
    return port;
  }();
  TempDir::write(home_ / "control.json",
                 fmt::format(R"({{"pid": 1, "port": {}, "token": "0123", "version": "{}"}})", dead_port, kAppVersion));
  fill_home();
  auto app = start_app();
  // The app runs its engine, and so holds the lock (an empty file needs no room).
  const auto runs_thread = [&](std::string_view name) {
    std::error_code ec;
    for (auto task = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", app->pid()), ec);
         !ec && task != std::filesystem::directory_iterator(); task.increment(ec))
      if (TempDir::read(task->path() / "comm") == std::string(name) + "\n") return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return runs_thread("engine"); }, std::chrono::seconds(20)));
  {
    Child second(KV_BINARY_PATH, {"--background"}, env());
    EXPECT_EQ(second.wait_for(std::chrono::seconds(120)), kAlreadyRunningExitStatus) << second.err();
  }
  EXPECT_NE(TempDir::read(home_ / "control.json").find(std::to_string(dead_port)), std::string::npos);

  std::filesystem::remove(home_ / "filler");
  // A pass now rather than at the end of the engine's wait.
  app->write_stdin("upload now\n");
  ASSERT_TRUE(wait_until([&] {
    const Json control = Json::parse(TempDir::read(home_ / "control.json"), nullptr, false);
    return control.is_object() && control.value("pid", 0) == app->pid();
  }, std::chrono::seconds(60)));
  Child second(KV_BINARY_PATH, {"--background"}, env());
  EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), 0) << second.err();
  quit(*app);
}

}  // namespace
}  // namespace kv
