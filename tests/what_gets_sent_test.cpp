// What gets sent beside what is sent: the data preview's route lists, as sent now, the documents a
// work pass of the engine queues from the same saved file, under the same state.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "outbox/outbox.hpp"
#include "state/state.hpp"
#include "support/engine_fixture.hpp"
#include "ui/routes.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::Reply;
using testing::TempDir;

const std::string kFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";
// The fixture's documents, two of them guild banks.
constexpr std::size_t kFixtureDocuments = 11;
constexpr std::size_t kFixtureGuildBanks = 2;

class WhatGetsSent;

struct Case {
  const char* what;
  // The stats file's name in its account folder; no account has the other name.
  const char* file_name;
  // Starts the engine, after whatever is to hold when it starts.
  void (*start)(WhatGetsSent&);
  bool guild_banks_sent;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class WhatGetsSent : public ::testing::TestWithParam<Case>, public EngineFixture {
 public:
  WhatGetsSent() {
    // Only the game folder the test makes is found, whatever this machine holds.
    fake.places.system_applications = home() / "no-applications";
    fake.places.launcher_product_db = home() / "no-product.db";
    // The preview asks the system's clock, the engine this one: the two agree.
    clock = now_unix();
  }
};

// The envelope as the service would see it, but for what differs at every build: the time it is
// made at and a private section's encryption (its digest covers the plain section).
Json sent_form(Json envelope) {
  envelope.erase("created_at");
  if (envelope["kind"] == "private-blob") envelope["payload"].erase("blob");
  return envelope;
}

// Each envelope's kind, subject and digest.
std::vector<std::string> names_of(const std::vector<Json>& envelopes) {
  std::vector<std::string> names;
  for (const Json& e : envelopes)
    names.push_back(fmt::format("{} {} {}", e["kind"].get<std::string>(), e["subject"].get<std::string>(),
                                e["idempotency_key"].get<std::string>()));
  return names;
}

TEST_P(WhatGetsSent, ThePreviewListsWhatTheEngineQueues) {
  const Case& c = GetParam();
  c.start(*this);
  clock += 60;
  const fs::path file = stats_file("ACC", c.file_name);
  write_saved(file, TempDir::read(kFixture));
  service.stop();  // what the pass queues stays queued
  work_pass(*ctx);

  auto reply = route_api_request("GET", "/api/preview", nullptr, *app);
  ASSERT_TRUE(reply) << reply.error();
  std::vector<Json> queued, now;
  std::size_t guild_banks = 0;
  for (const Json& item : (*reply)["items"]) {
    if (item["state"] == "queued") queued.push_back(sent_form(item["envelope"]));
    if (item["state"] != "now") continue;
    EXPECT_EQ(item["file"], file.string());
    guild_banks += item["envelope"]["kind"] == "guildbank";
    now.push_back(sent_form(item["envelope"]));
  }
  EXPECT_EQ(queued.size(), outbox_list(ctx->outbox).size()) << "every queued file is listed";
  EXPECT_EQ(now.size(), kFixtureDocuments - (c.guild_banks_sent ? 0 : kFixtureGuildBanks));
  EXPECT_EQ(guild_banks, c.guild_banks_sent ? kFixtureGuildBanks : 0);
  EXPECT_EQ(names_of(now), names_of(queued));
  EXPECT_TRUE(now == queued) << "the same documents in other envelopes";
}

const Case kCases[] = {
    {"older_file_name", "Korvane", [](WhatGetsSent& t) { t.start(); }, true},
    {"guild_banks_denied_in_the_saved_state", "VI-Divav",
     [](WhatGetsSent& t) {
       State state;
       state.guildbank_denied_until = t.clock + 3600;
       ASSERT_TRUE(save_state(state));
       t.start();
     },
     false},
    {"guild_bank_refused_in_this_run", "VI-Divav",
     [](WhatGetsSent& t) {
       // The service refuses every upload, the guild bank as not an officer's: the rest of the
       // file is queued again when it changes.
       t.store_upload_key();
       t.service.script("POST", "/api/upload", Reply::error(403, "not_officer", "officers only"));
       t.write_saved(t.stats_file(), TempDir::read(kFixture));
       t.start();
       work_pass(*t.ctx);
       ASSERT_EQ(t.files_in("rejected"), kFixtureDocuments);
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Preview, WhatGetsSent, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kv
