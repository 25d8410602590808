// Tables keyed by integers that are not a plain list: the tree holds their keys as decimal texts
// in byte order, which is the order the builders walk and the order find's binary search relies
// on. A JSON comparison would not see a wrong order (the JSON map sorts again), so the tree is
// walked directly.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "savedvars/reader.hpp"
#include "savedvars/tree.hpp"

namespace kv {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

struct KeyOrderCase {
  std::string table;  // the Lua table assigned to x
  Members expected;   // key and text value, in walking order
};

TEST(SavedVarsIntegerKeys, WalkedInByteOrderAndEachFound) {
  const std::vector<KeyOrderCase> cases = {
      // An id-keyed table: "1", "10", "100" share their leading digit and differ in length.
      {R"({[9] = "a", [10] = "b", [1] = "c", [100] = "d", [2] = "e", [1000000] = "f"})",
       {{"1", "c"}, {"10", "b"}, {"100", "d"}, {"1000000", "f"}, {"2", "e"}, {"9", "a"}}},
      // Repeated keys keep their last value, and keys alike but for their length stay apart.
      {R"({[10] = "old", [1] = "one", [100] = "h", [10] = "new", [1] = "uno"})",
       {{"1", "uno"}, {"10", "new"}, {"100", "h"}}},
      // Zero and keys of 18 and 19 digits, the largest integer among them.
      {R"({[999999999999999999] = "18", [9223372036854775807] = "max", [0] = "zero", [1000000000000000000] = "19"})",
       {{"0", "zero"}, {"1000000000000000000", "19"}, {"9223372036854775807", "max"}, {"999999999999999999", "18"}}},
      // A negative key: "-" sorts before every digit.
      {R"({[10] = "b", [-1] = "m1", [9] = "a", [-10] = "m10"})",
       {{"-1", "m1"}, {"-10", "m10"}, {"10", "b"}, {"9", "a"}}},
      // Integer and text keys together; the text key "10" wins over the integer 10.
      {R"({[2] = "two", ["10"] = "text", [10] = "int", ["1a"] = "t", [1] = "one"})",
       {{"1", "one"}, {"10", "text"}, {"1a", "t"}, {"2", "two"}}},
  };
  for (const KeyOrderCase& c : cases) {
    SCOPED_TRACE(c.table);
    const auto tree = read_saved_variables_tree("x = " + c.table);
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const auto x = tree->root().find("x");
    ASSERT_NE(x, tree->root().end());
    ASSERT_TRUE(x->is_object());

    Members walked;
    for (auto it = x->begin(); it != x->end(); ++it)
      walked.emplace_back(std::string(it.key()), it.value().is_string() ? std::string(it.value().text()) : "?");
    EXPECT_EQ(walked, c.expected);

    for (const auto& [key, value] : c.expected) {
      const auto found = x->find(key);
      ASSERT_TRUE(found != x->end()) << key << " not found";
      EXPECT_EQ(found.key(), key);
      EXPECT_EQ(found->text(), value) << key;
    }
    EXPECT_TRUE(x->find("3") == x->end());
    EXPECT_TRUE(x->find("100000") == x->end());
  }
}

}  // namespace
}  // namespace kv
