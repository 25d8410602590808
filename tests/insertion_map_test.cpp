/*
 * Pins down a string-keyed map that iterates in insertion order: which calls replace a value, and
 * that erasing and trimming keep order and lookup in agreement. The tests read the order through
 * keys(), which walks the map's own iteration.
 */
#include "core/insertion_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys(const kv::InsertionMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(InsertionMap, KeepsFirstInsertionOrder) {
  kv::InsertionMap<int> m;
  EXPECT_TRUE(m.insert("b", 1));
  EXPECT_TRUE(m.insert("a", 2));
  EXPECT_FALSE(m.insert("b", 9));  // a later insert never replaces
  EXPECT_EQ(*m.find("b"), 1);
  m.insert_or_assign("b", 3);      // replaces in place
  m.insert_or_assign("c", 4);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*m.find("b"), 3);
  EXPECT_EQ(m.find("z"), nullptr);
}

TEST(InsertionMap, ErasingManyKeepsOrderAndLookups) {
  kv::InsertionMap<int> m;
  for (int i = 0; i < 1000; ++i) m.insert("k" + std::to_string(i), i);
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 != 0) {
      EXPECT_TRUE(m.erase("k" + std::to_string(i)));
    }
  }
  EXPECT_FALSE(m.erase("k1"));
  // The multiples of 3 from 0 to 999 stay: 0, 3, up to 999, which makes 334 keys.
  ASSERT_EQ(m.size(), 334u);
  int expected = 0;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(v, expected);
    // After the erasures a lookup must still reach the entry that iteration shows.
    EXPECT_EQ(*m.find(k), expected);
    expected += 3;
  }
  m.insert("k1", -1);  // back at the end
  EXPECT_EQ(keys(m).back(), "k1");
}

TEST(InsertionMap, KeepLastDropsTheEarliest) {
  kv::InsertionMap<int> m{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  m.erase("b");
  m.keep_last(2);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "d"}));
  EXPECT_FALSE(m.contains("a"));
  m.keep_last(5);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE((m == kv::InsertionMap<int>{{"c", 3}, {"d", 4}}));
  // Equality includes the order: the same two pairs the other way round are a different map.
  EXPECT_FALSE((m == kv::InsertionMap<int>{{"d", 4}, {"c", 3}}));
}

}  // namespace
