#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "savedvars/reader.hpp"
#include "savedvars/tree.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> lua_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".lua") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The tree and the JSON value are two forms of one reading: a file gives the same JSON text
// through both, and a tree made from that JSON gives it back.
void expect_reads_as_its_json(const fs::path& f) {
  SCOPED_TRACE(f.filename().string());
  auto bytes = read_file(f);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto json = parse_saved_variables(*bytes);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  auto tree = read_saved_variables_tree(*bytes);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  const std::string expected = dump_compact(*json);
  EXPECT_EQ(dump_compact(to_json(tree->root())), expected);
  EXPECT_EQ(dump_compact(to_json(SavedVarsTree(*json).root())), expected);
}

TEST(SavedVarsTree, EveryRealFileReadsAsItsJson) {
  const fs::path dir = fs::path(KV_TEST_DATA_DIR) / "savedvariables";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no real data folder";
  const std::vector<fs::path> files = lua_files(dir);
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) expect_reads_as_its_json(f);
}

// Our own file with the constructs the real ones rarely hold, read wherever the real ones are not.
TEST(SavedVarsTree, TheConstructsFixtureReadsAsItsJson) {
  expect_reads_as_its_json(fs::path(KV_TEST_FIXTURES_DIR) / "savedvars" / "constructs.lua");
}

TEST(SavedVarsTree, WalksLikeTheJsonValue) {
  const Json value = Json::parse(R"({"a":[1,2.5,"x",true,null,{}],"b":{"k":"v","long text of some length":""},
                                     "n":18446744073709551615,"m":-3})");
  SavedVarsTree tree(value);
  const SavedVarsNode& root = tree.root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.emplace_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "m", "n"}));

  const auto a = root.find("a");
  ASSERT_NE(a, root.end());
  ASSERT_TRUE(a->is_array());
  EXPECT_EQ(a->size(), 6u);
  EXPECT_EQ((*a)[0].get<std::int64_t>(), 1);
  EXPECT_TRUE((*a)[1].is_number_float());
  EXPECT_EQ((*a)[1].get<std::int64_t>(), 2);  // cut toward zero, as the JSON library does
  EXPECT_EQ((*a)[2].text(), "x");
  EXPECT_TRUE((*a)[3].get<bool>());
  EXPECT_TRUE((*a)[4].is_null());
  EXPECT_TRUE((*a)[5].is_object() && (*a)[5].empty());
  EXPECT_EQ(root.find("a1"), root.end());
  EXPECT_EQ(root.find(""), root.end());
  EXPECT_EQ(a->find("a"), a->end());  // an array has no members by name

  const auto b = root.find("b");
  ASSERT_NE(b, root.end());
  EXPECT_EQ(b->find("long text of some length")->text(), "");
  EXPECT_EQ(b->find("k")->get<std::string>(), "v");
  EXPECT_TRUE(root.find("n")->is_number_unsigned());
  EXPECT_EQ(root.find("n")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(root.find("m")->get<double>(), -3.0);
  EXPECT_EQ(dump_compact(to_json(root)), dump_compact(value));

  // The tree's references survive a move of the tree.
  SavedVarsTree moved = std::move(tree);
  EXPECT_EQ(dump_compact(to_json(moved.root())), dump_compact(value));
  EXPECT_TRUE(moved.select("b"));
  EXPECT_EQ(dump_compact(to_json(moved.root())), R"({"k":"v","long text of some length":""})");
  EXPECT_FALSE(moved.select("nothing"));
}

// Short texts are copied in whole blocks from the input: every length, at the very end of the
// input or not, with and without escapes (which are decoded into a buffer of their own), reads
// back exactly (the sanitizers catch a read past either buffer).
TEST(SavedVarsTree, TextsOfEveryLengthReadWhole) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::string escaped = text;
    if (n > 0) escaped.replace(n / 2, 1, "\\n");
    std::string decoded = text;
    if (n > 0) decoded[n / 2] = '\n';
    for (const auto& [source, value] : {std::pair{text, text}, std::pair{escaped, decoded}}) {
      for (const std::string& tail : {std::string(), std::string(" y = 1")}) {
        const std::string file = "x = \"" + source + "\"" + tail;
        auto tree = read_saved_variables_tree(file);
        ASSERT_TRUE(tree.has_value()) << file;
        const auto x = tree->root().find("x");
        ASSERT_NE(x, tree->root().end()) << file;
        EXPECT_EQ(x->text(), value) << file;
      }
    }
  }
}

}  // namespace
}  // namespace kv
