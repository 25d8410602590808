// The built app with its home on a small file system of its own, filled while the game writes its
// data and freed afterwards: the documents the full disk turned away go up once there is room,
// each once, without the file changing and without Upload now. Mounting needs the right to mount
// (root); without it the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/app_end_to_end.hpp"
#include "support/raw_http.hpp"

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
  // The status part of the running app's state reply.
  Json status() const {
    const Json control = Json::parse(TempDir::read(home_ / "control.json"));
    const auto port = control["port"].get<std::uint16_t>();
    const auto reply = testing::raw_exchange(
        port, fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nConnection: close\r\n\r\n",
                          port, control["token"].get<std::string>()));
    if (reply.status != 200) return Json::object();
    return Json::parse(reply.body, nullptr, false)["status"];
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

  // The installation is found at start; its file waits, dated ahead, until the disk is full.
  write_stats(TempDir::read(testing::kStatsFixture));
  EngineFixture::set_mtime(stats_path(), now_unix() + 3600);
  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home_ / "control.json"); }, std::chrono::seconds(20)));
  fill_home();
  write_stats(TempDir::read(testing::kStatsFixture));

  // Built and turned away, and the status says so.
  const std::string no_space = std::strerror(ENOSPC);
  Json waiting;
  // The error shows while the pass runs, the phase at its end.
  EXPECT_TRUE(wait_until(
      [&] {
        waiting = status();
        return waiting.value("last_error", Json()) == no_space && waiting.value("phase", "") == "Waiting";
      },
      std::chrono::seconds(30)))
      << waiting.dump();
  EXPECT_EQ(waiting.value("detail", ""), "VI-Divav data waiting to be queued");
  EXPECT_TRUE(uploads().empty());

  std::filesystem::remove(home_ / "filler");
  const std::set<Upload> expected = expected_documents();
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(wait_until([&] { return uploads().size() >= expected.size() && files_in("") == 0; },
                         std::chrono::seconds(60)));
  const auto sent = uploads();
  EXPECT_EQ(std::set<Upload>(sent.begin(), sent.end()), expected);
  EXPECT_EQ(sent.size(), expected.size()) << "each document once";
  EXPECT_TRUE(wait_until([&] { return !status().contains("last_error") || status()["last_error"].is_null(); },
                         std::chrono::seconds(20)));
  quit(*app);
}

}  // namespace
}  // namespace kv
