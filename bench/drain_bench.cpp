// A drain of 25 queued documents against the project's test service on 127.0.0.1, and the save of
// state.json that records them sent: the sends, the moves into sent/ and the flushes before the
// save, as the engine does after a pass that found a player's characters, with the look at the
// home's lock before each file and each move.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "engine/engine.hpp"
#include "outbox/outbox.hpp"
#include "settings/settings.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 25;

struct Tree {
  fs::path root, home;
};
const Tree& tree() {
  static const Tree t = [] {
    char dir[] = "/tmp/kv-bench-drain-XXXXXX";
    Tree out;
    out.root = ::mkdtemp(dir);
    out.home = out.root / "home";
    std::ofstream(out.root / "secrets.json") << fmt::format(R"({{"upload-key":"{}"}})", kv::testing::kTestUploadKey);
    ::setenv("KV_HOME", out.home.c_str(), 1);
    ::setenv("KV_SECRETS_FILE", (out.root / "secrets.json").c_str(), 1);
    return out;
  }();
  return t;
}

// A character document of a few kilobytes, as the stats addon's make.
kv::Json payload_of(int n) {
  kv::Json items = kv::Json::array();
  for (int i = 0; i < 40; ++i) items.push_back({{"slot", i}, {"id", 200000 + n * 40 + i}, {"name", fmt::format("Item {} of {}", i, n)}});
  return kv::Json{{"name", fmt::format("Char{}", n)}, {"level", 60}, {"items", std::move(items)}};
}

void BM_DrainTwentyFiveFiles(benchmark::State& st) {
  const Tree& t = tree();
  kv::testing::TestService service;
  kv::Settings settings = kv::Settings::defaults();
  settings.api_base = service.base();
  settings.autostart = false;
  fs::remove_all(t.home);
  fs::create_directories(t.home);
  auto [tx, rx] = kv::CommandChannel::make();
  auto app = std::make_shared<kv::AppState>(settings, tx);
  // The home's lock held as the running app holds it, so that the drain's look at it before each
  // file and each move, and the gate each write passes, are measured too.
  app->set_home(std::make_unique<kv::HomeInstance>(t.home));
  if (app->home->take().taken != kv::HomeLock::Taken::Held) {
    st.SkipWithError("the home's lock could not be taken");
    return;
  }
  kv::EngineContext ctx(app, std::move(rx));
  std::size_t sent = 0, round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // New digests each round: the service takes every one as new.
    for (int i = 0; i < kFiles; ++i) {
      const std::string subject = fmt::format("Char{}-Realm", i);
      const std::string digest = fmt::format("{:016x}{:016x}", round, i);
      (void)kv::outbox_enqueue(ctx.outbox, ctx.state.sent, "character", subject, digest,
                               kv::build_upload_envelope("character", subject, digest, {subject}, std::nullopt, payload_of(i)));
    }
    ctx.save_state(true);
    ++round;
    ctx.next_upload_at = 0;
    const std::size_t before = service.count("POST", "/api/upload");
    st.ResumeTiming();
    kv::drain_upload_queue(ctx, ctx.now());
    ctx.save_state(true);
    st.PauseTiming();
    sent = service.count("POST", "/api/upload") - before;
    if (!kv::outbox_list(ctx.outbox).empty()) st.SkipWithError("the queue was not emptied");
    st.ResumeTiming();
  }
  if (sent != kFiles) st.SkipWithError(fmt::format("{} files sent, not {}", sent, kFiles).c_str());
  st.counters["files_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_DrainTwentyFiveFiles)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
