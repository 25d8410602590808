#pragma once
// Reading a result's error only once the test has asserted that it failed: the error of a result
// that holds a value is not there to read, and reading it would end the whole test program
// without a word.
//
//   ASSERT_FAILS_WITH(fetch_sequence(state, 8), "refusing an older manifest (sequence 8 < 9)");
#include <gtest/gtest.h>

// Asserts that the result failed, then expects its error to equal `expected`.
#define ASSERT_FAILS_WITH(result, expected)                                  \
  do {                                                                       \
    const auto& kv_failed_result_ = (result);                                \
    ASSERT_FALSE(kv_failed_result_.has_value()) << #result " succeeded";     \
    EXPECT_EQ(kv_failed_result_.error(), expected);                          \
  } while (false)

// Asserts that the result holds a value (its error shown otherwise), then expects the value to
// equal `expected`.
#define ASSERT_SUCCEEDS_WITH(result, expected)                                                        \
  do {                                                                                                \
    const auto& kv_done_result_ = (result);                                                           \
    ASSERT_TRUE(kv_done_result_.has_value())                                                          \
        << #result " failed: " << ::testing::PrintToString(kv_done_result_.error());                  \
    EXPECT_EQ(*kv_done_result_, expected);                                                            \
  } while (false)
