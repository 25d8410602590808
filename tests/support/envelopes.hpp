#pragma once
// The pretty upload envelopes a one-shot command prints, one after another, each followed by a
// newline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kv::testing {

inline std::vector<Json> printed_envelopes(const std::string& out) {
  std::vector<Json> all;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find("\n}\n", start)) != std::string::npos; start = end + 3)
    all.push_back(Json::parse(out.substr(start, end + 2 - start)));
  EXPECT_EQ(start, out.size()) << "nothing after the last envelope";
  return all;
}

}  // namespace kv::testing
