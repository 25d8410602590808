// Session documents of large and of hostile shapes: how long the split takes, how many parts it
// makes and how many bytes they hold. Every part repeats the session's members, so a roster near
// the size limit is the shape that multiplies output.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <random>
#include <string>

#include "addon_data/sessions.hpp"
#include "core/json.hpp"

namespace {

using kv::Json;

// A raid night: 30 members, pulls with a meter line per member and a roster.
Json raid_session(std::size_t pulls) {
  std::mt19937_64 rng(7);
  Json session{{"id", "raid"}, {"char", "Kay-Realm"}, {"members", Json::object()}, {"encounters", Json::array()}};
  for (int m = 0; m < 30; ++m)
    session["members"][fmt::format("Member{}", m)] = Json{{"class", "MAGE"}, {"level", 80}, {"role", "DAMAGER"}};
  for (std::size_t p = 0; p < pulls; ++p) {
    Json pull{{"encounterID", 2900 + p % 8}, {"difficultyID", 16}, {"serverStartedAt", 1'718'000'000 + 600 * p},
              {"duration", 200.5}, {"success", rng() % 3 == 0}, {"roster", Json::array()}};
    Json players = Json::object();
    for (int m = 0; m < 30; ++m) {
      pull["roster"].push_back(fmt::format("Member{}", m));
      players[fmt::format("Member{}", m)] =
          fmt::format("MAGE,64,{},{},0,2,,{},{},0", rng() % 90'000'000, rng() % 1'000'000, rng() % 500'000, rng() % 90'000);
    }
    pull["meter"] = Json{{"sessionName", "Current"}, {"duration", 200.5}, {"players", std::move(players)}};
    session["encounters"].push_back(std::move(pull));
  }
  return Json{{"sessions", Json::array({session})}};
}

// A small saved file that once made hundreds of parts: thousands of members and empty pulls.
Json roster_heavy_session(std::size_t members, std::size_t pulls) {
  Json session{{"id", "s"}, {"members", Json::object()}, {"encounters", Json::array()}};
  for (std::size_t i = 0; i < members; ++i) session["members"][fmt::format("M{:04}", i)] = Json::object();
  for (std::size_t i = 0; i < pulls; ++i) session["encounters"].push_back(Json::object());
  return Json{{"sessions", Json::array({session})}};
}

void run(benchmark::State& state, const Json& db) {
  std::size_t parts = 0, bytes = 0;
  for (auto _ : state) {
    const auto docs = kv::build_session_documents(db);
    parts = docs.size();
    bytes = 0;
    for (const auto& d : docs) bytes += kv::dump_compact(d.payload).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["MB_out"] = static_cast<double>(bytes) / 1e6;
}

void BM_RaidNightSession(benchmark::State& state) {
  run(state, raid_session(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RaidNightSession)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_RosterHeavySession(benchmark::State& state) {
  run(state, roster_heavy_session(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_RosterHeavySession)->Args({2'500, 1'800})->Args({4'000, 3'000})->Unit(benchmark::kMillisecond);

}  // namespace
