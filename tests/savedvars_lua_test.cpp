// The reader against the Lua interpreter itself: each file is read by the reader and evaluated by
// lua5.1 through tests/fixtures/savedvars_to_json.lua, which folds the loaded tables by the
// reader's rules; the two JSON values must be equal.
//
// How values compare:
// - Numbers compare as doubles. Lua 5.1 keeps every number as a double, so the reader's integer
//   10 equals Lua's 10, and a reader integer beyond 2^53 equals the double Lua rounded it to.
// - Lua strings are bytes; the script writes them raw and the whole output is decoded as UTF-8
//   with replacement, which gives the same texts as decoding each string alone (every JSON
//   delimiter is ASCII, so no invalid sequence runs across one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "savedvars/reader.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLua = "/usr/bin/lua5.1";

fs::path script_path() { return fs::path(KV_TEST_FIXTURES_DIR) / "savedvars_to_json.lua"; }

// Runs the interpreter with an argument vector (no shell); standard output goes to `out`.
// Gives the exit status, or -1 when it could not run.
int run_lua(const fs::path& file, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string a0 = kLua, a1 = script_path().string(), a2 = file.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kLua, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void compare(const Json& ours, const Json& lua, const std::string& path, std::vector<std::string>& diffs) {
  if (diffs.size() >= 20) return;
  if (ours.is_number() && lua.is_number()) {
    if (ours.get<double>() != lua.get<double>()) {
      diffs.push_back(path + ": reader " + dump_compact(ours) + ", lua " + dump_compact(lua));
    }
    return;
  }
  if (ours.type() != lua.type()) {
    diffs.push_back(path + ": reader " + std::string(ours.type_name()) + " " + dump_compact(ours).substr(0, 80) +
                    ", lua " + std::string(lua.type_name()) + " " + dump_compact(lua).substr(0, 80));
    return;
  }
  if (ours.is_object()) {
    for (const auto& [k, v] : ours.items()) {
      const auto it = lua.find(k);
      if (it == lua.end()) {
        diffs.push_back(path + "/" + k + ": only in the reader");
      } else {
        compare(v, *it, path + "/" + k, diffs);
      }
    }
    for (const auto& [k, v] : lua.items()) {
      if (!ours.contains(k)) diffs.push_back(path + "/" + k + ": only in lua");
    }
  } else if (ours.is_array()) {
    if (ours.size() != lua.size()) {
      diffs.push_back(path + ": reader has " + std::to_string(ours.size()) + " items, lua " +
                      std::to_string(lua.size()));
      return;
    }
    for (std::size_t i = 0; i < ours.size(); ++i) compare(ours[i], lua[i], path + "/" + std::to_string(i), diffs);
  } else if (ours != lua) {
    diffs.push_back(path + ": reader " + dump_compact(ours) + ", lua " + dump_compact(lua));
  }
}

void expect_same_as_lua(const fs::path& file) {
  SCOPED_TRACE(file.filename().string());
  auto bytes = read_file(file);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto ours = parse_saved_variables(*bytes);
  ASSERT_TRUE(ours.has_value()) << "line " << ours.error().line << ": " << ours.error().message;

  testing::TempDir tmp;
  const fs::path out = tmp / "lua.json";
  ASSERT_EQ(run_lua(file, out), 0);
  auto printed = read_file(out);
  ASSERT_TRUE(printed.has_value()) << printed.error();
  const Json lua = Json::parse(utf8_lossy(*printed));

  std::vector<std::string> diffs;
  compare(*ours, lua, "", diffs);
  std::string all;
  for (const auto& d : diffs) all += d + "\n";
  EXPECT_TRUE(diffs.empty()) << all;
}

std::vector<fs::path> lua_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".lua") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool have_lua() { return ::access(kLua, X_OK) == 0; }

TEST(SavedVarsAgainstLua, RealFiles) {
  const fs::path dir = fs::path(KV_TEST_DATA_DIR) / "savedvariables";
  if (!have_lua()) GTEST_SKIP() << "lua5.1 is not installed";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no real data folder";
  const auto files = lua_files(dir);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) expect_same_as_lua(f);
}

// Our own files with the constructs the real ones rarely hold: escapes, holes, odd keys.
TEST(SavedVarsAgainstLua, Fixtures) {
  if (!have_lua()) GTEST_SKIP() << "lua5.1 is not installed";
  const auto files = lua_files(fs::path(KV_TEST_FIXTURES_DIR) / "savedvars");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) expect_same_as_lua(f);
}

}  // namespace
}  // namespace kv
