// The shared app state: commands to the engine and opening the control page.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/fake_platform.hpp"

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

}  // namespace
}  // namespace kv
