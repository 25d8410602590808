// The engine in this process loses its home inside a step, through a hook the fake platform
// calls after a rename: nothing of the rest of the pass runs, nothing more is saved, queued,
// sent or asked, the commands it took just before are not acted on, and the link among them goes
// to the way out, which says it could not be handed on.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "engine/engine.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"
#include "support/app_end_to_end.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class EngineHomeLost : public ::testing::Test, public testing::EngineFixture {
 protected:
  std::vector<std::string> outbox_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home() / "outbox", ec))
      names.push_back(fs::relative(e.path(), home() / "outbox").string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(EngineHomeLost, ALossInsideAStepEndsThePassAndEveryCommandTakenBefore) {
  store_upload_key();
  write_saved(stats_file(), TempDir::read(testing::kStatsFixture));
  auto& ctx = start();
  // Each step that runs through forgets its last fault: these stay only if they never ran.
  const std::vector<std::string> later_steps = {"combat-log archive", "update check"};
  for (const auto& name : later_steps) ctx.failing_steps[name] = "an earlier fault";
  app->set_home(std::make_unique<HomeInstance>(home()));
  ASSERT_EQ(app->home->take().taken, HomeLock::Taken::Held);
  app->end_limits.hand_over = 300ms;
  app->end_limits.hand_over_pause = 50ms;

  // Another process takes the home just after the first document reached the queue.
  std::optional<platform::InstanceLock> taken;
  std::optional<std::string> state_then;
  std::vector<std::string> queued_then;
  std::size_t requests_then = 0;
  fake.after_rename = [&](const fs::path&, const fs::path& to) {
    if (taken || to.parent_path() != home() / "outbox" || !to.string().ends_with(".json.gz")) return;
    fs::remove(home() / "instance.lock");
    taken = platform::host().lock_instance_file(home() / "instance.lock");
    if (fs::exists(state_path())) state_then = TempDir::read(state_path());
    queued_then = outbox_names();
    requests_then = service.requests().size();
  };
  // Taken before the pass, acted on after it: a pairing link and Upload now.
  app->send_command(EngineCommand::open_link("korvane://pair?key=kvu_AnotherKey0123456789abcdefghijklmnopqrstuvw"));
  app->send_command(EngineCommand::of(EngineCommand::Kind::UploadNow));

  run_engine(ctx);
  ASSERT_TRUE(taken && taken->held) << "no document was queued";
  // Commands that come after the loss are not acted on either.
  const int64_t next_upload_at = ctx.next_upload_at;
  EXPECT_TRUE(handle_engine_command(ctx, EngineCommand::open_link("korvane://pair?key=kvu_YetAnotherKey0123456789abcdefghijklmnopqrst")));
  EXPECT_TRUE(handle_engine_command(ctx, EngineCommand::of(EngineCommand::Kind::UploadNow)));
  EXPECT_TRUE(handle_engine_command(ctx, EngineCommand::of(EngineCommand::Kind::SyncSiteSettings)));
  EXPECT_EQ(ctx.next_upload_at, next_upload_at);

  // state.json as it was, byte for byte (or still not there), and the queue as it was.
  if (state_then) {
    EXPECT_EQ(TempDir::read(state_path()), *state_then);
  } else {
    EXPECT_FALSE(fs::exists(state_path()));
  }
  EXPECT_EQ(outbox_names(), queued_then);
  // Nothing asked of the service after the loss: no upload, no whoami for the link, no later
  // step's request (talent plans, the update check).
  EXPECT_EQ(service.requests().size(), requests_then);
  EXPECT_TRUE(service.requests_to("/api/upload").empty());
  EXPECT_TRUE(app->home_lost());
  EXPECT_EQ(app->status_snapshot().busy, kAnotherCopyRunsLine);

  // The way out ends the copy: the link it took could not be handed to any copy, and says so.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fake.end_process_calls.empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
  EXPECT_EQ(log_count("WARN  1 link(s) this copy took could not be handed to the Korvane that runs now: open them again"),
            1u);
  // The pass's later steps never ran.
  for (const auto& name : later_steps) EXPECT_TRUE(ctx.failing_steps.contains(name)) << name;
  platform::host().close_file(taken->fd);
}

}  // namespace
}  // namespace kv
