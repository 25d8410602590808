// A work pass that finds a stats file of 40 characters in a fresh app home: it reads the file,
// makes the documents, queues them (each file whole on the disk before its name appears) and
// saves state.json after them, as the engine does after a player's first login with the app.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "engine/engine.hpp"
#include "outbox/outbox.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, with no error raised.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
// The stream is a temporary, so it is flushed and closed before the call returns; a caller can set
// the file's times straight after.
void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// The search goes on behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != s.npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The stats fixture with its characters copied under new names until there are `count`.
std::string stats_file_of(std::size_t count) {
  std::string text = read_all(KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua");
  const std::string open = "\t[\"chars\"] = {\n", close = "\t},\n\t[\"private\"]";
  // The fixture must hold both markers and at least one entry between them; everything outside
  // them is passed on unchanged.
  const auto begin = text.find(open) + open.size();
  const auto end = text.find(close, begin);
  const std::string block = text.substr(begin, end - begin);
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < block.size();) {
    // Exactly two tabs before the bracket mark a character's own key; the fields inside an entry
    // sit deeper and don't match. The newline stays with the entry before it, so each entry starts
    // with its tabs.
    const auto next = block.find("\n\t\t[\"", at);
    const auto stop = next == block.npos ? block.size() : next + 1;
    entries.push_back(block.substr(at, stop - at));
    at = stop;
  }
  std::string chars;
  for (std::size_t i = 0; i < count; ++i) {
    std::string entry = entries[i % entries.size()];
    if (i >= entries.size()) {
      // ["Name-Realm"] = { ... ["name"] = "Name" ...
      const auto key_end = entry.find("\"]");
      // Two tabs, a bracket and a quote make the 4 characters skipped here.
      const std::string key = entry.substr(4, key_end - 4);
      const std::string name = key.substr(0, key.find('-'));
      // One letter per round of copies: with 2 entries, i = 2 and 3 get 'b' and i = 4 gets 'c'. It
      // stays a letter up to 26 times the number of entries.
      const std::string renamed = name + std::string(1, static_cast<char>('a' + i / entries.size()));
      replace_all(entry, "\"" + key + "\"", "\"" + renamed + key.substr(name.size()) + "\"");
      // The quotes in the pattern keep a short name from being replaced inside a longer string.
      replace_all(entry, "\"" + name + "\"", "\"" + renamed + "\"");
    }
    chars += entry;
  }
  return text.substr(0, begin) + chars + text.substr(end);
}

// `stats` lies outside `home`, so it survives the wiping of the home before each iteration.
struct Tree {
  fs::path root, home, stats;
};
const Tree& tree() {
  static const Tree t = [] {
    char dir[] = "/tmp/kv-bench-pass-XXXXXX";
    Tree out;
    out.root = ::mkdtemp(dir);
    out.home = out.root / "home";
    out.stats = out.root / "games/_forever_/WTF/Account/ACC/SavedVariables/VI-Divav.lua";
    write_all(out.stats, stats_file_of(40));
    // Ten minutes back, set only after the write, which would itself stamp the file with the
    // present time.
    const int64_t settled = static_cast<int64_t>(::time(nullptr)) - 600;
    struct timespec times[2] = {{settled, 0}, {settled, 0}};
    ::utimensat(AT_FDCWD, out.stats.c_str(), times, 0);
    write_all(out.root / "secrets.json", R"({"upload-key":"kvu_BenchKey0123456789abcdefghijklmnopqrstuvwxyz"})");
    ::setenv("KV_HOME", out.home.c_str(), 1);
    ::setenv("KV_SECRETS_FILE", (out.root / "secrets.json").c_str(), 1);
    return out;
  }();
  return t;
}

void BM_PassQueueingFortyCharacters(benchmark::State& st) {
  const Tree& t = tree();
  kv::Settings settings = kv::Settings::defaults();
  settings.wow_roots = {(t.root / "games").string()};
  // Nothing listens there: the pass's few requests are refused at once, and the drain waits.
  settings.api_base = "http://127.0.0.1:9";
  settings.autostart = false;
  std::size_t characters = 0, queued = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(t.home);
    fs::create_directories(t.home);
    auto [tx, rx] = kv::CommandChannel::make();
    auto app = std::make_shared<kv::AppState>(settings, tx);
    kv::EngineContext ctx(app, std::move(rx));
    ctx.addon_packages = [] { return std::vector<kv::AddonPackage>{}; };
    // Far in the future, yet only half the range, so that adding a delay to it can't overflow.
    ctx.next_upload_at = INT64_MAX / 2;
    ctx.next_update_check_at = INT64_MAX / 2;
    st.ResumeTiming();
    kv::work_pass(ctx);
    ctx.save_state(true);
    st.PauseTiming();
    // Set to zero each round, so the check and the counters below describe the last pass, not a
    // sum.
    characters = queued = 0;
    for (const auto& e : kv::outbox_list(ctx.outbox)) {
      ++queued;
      characters += e.kind == "character";
    }
    st.ResumeTiming();
  }
  // Must match the count given to stats_file_of in tree().
  if (characters != 40) st.SkipWithError(fmt::format("{} character documents queued, not 40", characters).c_str());
  st.counters["characters"] = static_cast<double>(characters);
  st.counters["files_queued"] = static_cast<double>(queued);
}
// Wall-clock time, because waiting for the disk would not show in CPU time.
BENCHMARK(BM_PassQueueingFortyCharacters)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
