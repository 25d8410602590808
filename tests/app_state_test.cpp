// The shared app state: commands to the engine and opening the control page.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "support/app_home.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

TEST(AppStateCommands, SentInOrderAndDroppedSilentlyOnceTheEngineIsGone) {
  auto [tx, rx] = CommandChannel::make();
  AppState state(Settings::defaults(), tx);
  state.send_command(EngineCommand::open_link("korvane://Pair"));
  state.send_command(EngineCommand::of(EngineCommand::Kind::Quit));
  EngineCommand got;
  ASSERT_EQ(rx.try_recv(got), CommandChannel::RecvStatus::Value);
  EXPECT_EQ(got.kind, EngineCommand::Kind::OpenLink);
  EXPECT_EQ(got.link, "korvane://Pair");
  ASSERT_EQ(rx.try_recv(got), CommandChannel::RecvStatus::Value);
  EXPECT_EQ(got.kind, EngineCommand::Kind::Quit);
  EXPECT_EQ(rx.try_recv(got), CommandChannel::RecvStatus::Timeout);
  { auto gone = std::move(rx); }
  state.send_command(EngineCommand::of(EngineCommand::Kind::Rescan));  // no effect, no failure
}

TEST(AppStateCommands, ReceiverSeesTheChannelCloseWhenEverySenderIsGone) {
  auto [tx, rx] = CommandChannel::make();
  {
    auto copy = tx;
    auto moved = std::move(tx);
  }
  EngineCommand got;
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(50), got), CommandChannel::RecvStatus::Closed);
}

TEST(AppStateControlPage, OpensOnlyOnceThePrefixIsSet) {
  testing::FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  auto [tx, rx] = CommandChannel::make();
  AppState state(Settings::defaults(), tx);
  state.open_control_page("");
  EXPECT_TRUE(fake.opened.empty());
  state.set_control_url("http://127.0.0.1:4000/#t=abc&p=");
  state.open_control_page("");
  state.open_control_page("settings");
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"http://127.0.0.1:4000/#t=abc&p=",
                                                   "http://127.0.0.1:4000/#t=abc&p=settings"}));
}

// The look at the home's lock: a home folder made anew is locked again and given a control.json
// again (other starts find this copy through it), but never while the app uninstalls itself,
// which would put back what the uninstall removed.
class AppStateHome : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  AppStateHome() {
    app->set_home(std::make_unique<HomeInstance>(home()));
    EXPECT_EQ(app->home->take().taken, HomeLock::Taken::Held);
    app->publish_control_file(std::string(kControl));
    EXPECT_EQ(testing::TempDir::read(home() / "control.json"), kControl);
  }
  void make_the_home_anew() {
    std::filesystem::rename(home(), home().string() + "-aside");
    std::filesystem::create_directories(home());
  }
  static constexpr std::string_view kControl = R"({"pid": 7, "port": 1, "token": "t"})";
  std::shared_ptr<AppState> app = std::make_shared<AppState>(Settings::defaults(), CommandChannel::make().first);
};

TEST_F(AppStateHome, AHomeMadeAnewIsLockedAndNamedAgain) {
  make_the_home_anew();
  // The look locks it at once; the watch's next round names this copy there again.
  EXPECT_TRUE(app->still_ours());
  EXPECT_TRUE(std::filesystem::exists(home() / "instance.lock"));
  app->keep_the_home();
  EXPECT_EQ(testing::TempDir::read(home() / "control.json"), kControl);
  HomeLock other(home());
  EXPECT_EQ(other.take().taken, HomeLock::Taken::HeldElsewhere);
}

TEST_F(AppStateHome, NothingIsTakenAgainWhileTheAppUninstallsItself) {
  app->uninstalling.store(true);
  for (const bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "the home made anew" : "its files removed");
    if (anew) make_the_home_anew();
    std::filesystem::remove(home() / "instance.lock");
    std::filesystem::remove(home() / "control.json");
    EXPECT_TRUE(app->still_ours());
    EXPECT_FALSE(std::filesystem::exists(home() / "instance.lock"));
    EXPECT_FALSE(std::filesystem::exists(home() / "control.json"));
    EXPECT_FALSE(app->home_lost());
  }
}

}  // namespace
}  // namespace kv
