// SavedVariables reading speed: every real file of the data folder, and a ~30 MB file written
// the way the game writes (tab indented, "-- [n]" after list items), the size users' stats files
// reach. The engine rereads that file on every change and walks the tree; the JSON value is made
// from the tree where JSON is needed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "savedvars/reader.hpp"

namespace {

namespace fs = std::filesystem;

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

// Deterministic: the same bytes on every run.
std::string synthetic_file(std::size_t target) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  static const char* const kWords[] = {"Stormwind", "Dornogal", "Valdrakken", "Oribos", "Boralus",
                                       "Mirror of Fractured Tomorrows", "Spymaster's Web", "Tempest"};
  std::string out;
  out.reserve(target + (1 << 20));
  out += "\nKorvaneDB = {\n\t[\"version\"] = 7,\n\t[\"characters\"] = {\n";
  int character = 0;
  while (out.size() < target) {
    ++character;
    out += "\t\t[\"Char" + std::to_string(character) + " - " + kWords[pick(8)] + "\"] = {\n";
    out += "\t\t\t[\"level\"] = " + std::to_string(1 + pick(80)) + ",\n";
    out += "\t\t\t[\"money\"] = " + std::to_string(pick(100000000000ULL)) + ",\n";
    out += "\t\t\t[\"played\"] = " + std::to_string(static_cast<double>(pick(1000000)) / 7.0) + ",\n";
    out += "\t\t\t[\"guid\"] = \"Player-" + std::to_string(pick(4000)) + "-0EE5" + std::to_string(pick(9999)) + "\",\n";
    out += "\t\t\t[\"resting\"] = " + std::string(pick(2) ? "true" : "false") + ",\n";
    // A list of item texts, as the game writes arrays.
    out += "\t\t\t[\"bags\"] = {\n";
    const int items = 20 + static_cast<int>(pick(60));
    for (int i = 1; i <= items; ++i) {
      indent(out, 4);
      out += "\"item:" + std::to_string(pick(230000)) + "::::::::80:" + std::to_string(pick(300)) + "::" +
             std::to_string(pick(12)) + "\", -- [" + std::to_string(i) + "]\n";
    }
    out += "\t\t\t},\n";
    // A sparse table keyed by ids, holding small records.
    out += "\t\t\t[\"reputation\"] = {\n";
    const int reps = 10 + static_cast<int>(pick(30));
    for (int i = 0; i < reps; ++i) {
      indent(out, 4);
      out += "[" + std::to_string(pick(3000)) + "] = {\n";
      indent(out, 5);
      out += "[\"standing\"] = " + std::to_string(pick(42000)) + ",\n";
      indent(out, 5);
      out += "[\"ratio\"] = " + std::to_string(static_cast<double>(pick(1u << 30)) / (1u << 30)) + ",\n";
      indent(out, 5);
      out += "[\"name\"] = \"" + std::string(kWords[pick(8)]) + "\",\n";
      indent(out, 4);
      out += "},\n";
    }
    out += "\t\t\t},\n";
    out += "\t\t},\n";
  }
  out += "\t},\n}\n";
  return out;
}

// Each read's result is freed as a caller would free it.
template <class Read>
void read_each_time(benchmark::State& state, const std::string& bytes, Read read) {
  for (auto _ : state) {
    auto r = read(bytes);
    if (!r) {
      state.SkipWithError(("line " + std::to_string(r.error().line) + ": " + r.error().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// The JSON value, as tests and the self-test take it.
void read_all(benchmark::State& state, const std::string& bytes) {
  read_each_time(state, bytes, [](std::string_view b) { return kv::parse_saved_variables(b); });
}
// The tree the document builders walk.
void read_tree(benchmark::State& state, const std::string& bytes) {
  read_each_time(state, bytes, [](std::string_view b) { return kv::read_saved_variables_tree(b); });
}

const std::string& synthetic_30mb() {
  static const std::string bytes = synthetic_file(30u << 20);
  return bytes;
}

void BM_SavedVarsSynthetic30MB(benchmark::State& state) { read_all(state, synthetic_30mb()); }
BENCHMARK(BM_SavedVarsSynthetic30MB)->Unit(benchmark::kMillisecond);
void BM_SavedVarsTreeSynthetic30MB(benchmark::State& state) { read_tree(state, synthetic_30mb()); }
BENCHMARK(BM_SavedVarsTreeSynthetic30MB)->Unit(benchmark::kMillisecond);

// One benchmark per real file, when the data folder is there.
const bool kRealFiles = [] {
  const fs::path dir = fs::path(KV_TEST_DATA_DIR) / "savedvariables";
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".lua") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto bytes = kv::read_file(f);
    if (!bytes) continue;
    benchmark::RegisterBenchmark(("BM_SavedVarsFile/" + f.filename().string()).c_str(),
                                 [data = *bytes](benchmark::State& s) { read_all(s, data); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SavedVarsTree/" + f.filename().string()).c_str(),
                                 [data = std::move(*bytes)](benchmark::State& s) { read_tree(s, data); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
