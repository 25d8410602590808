#pragma once
// Reference answers for the combat-log field splitter, shared by its tests and its fuzz target.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

// The splitting rules written plainly, one byte at a time: the oracle for the fast splitter,
// whose 16- and 64-byte blocks must not show at any length or position.
inline std::vector<std::string> split_plainly(std::string_view r) {
  std::vector<std::string> out;
  if (r.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t i;
    if (r[pos] == '"') {
      const std::size_t close = std::min(r.find('"', pos + 1), r.size());
      out.emplace_back(r.substr(pos + 1, close - pos - 1));
      if (close == r.size()) return out;
      i = std::min(r.find(',', close + 1), r.size());
    } else {
      long depth = 0;
      bool quoted = false;
      for (i = pos; i < r.size(); ++i) {
        const char c = r[i];
        if (quoted) {
          quoted = c != '"';
        } else if (c == '"') {
          quoted = true;
        } else if (c == '(' || c == '[') {
          ++depth;
        } else if (c == ')' || c == ']') {
          --depth;
        } else if (c == ',' && depth <= 0) {
          break;
        }
      }
      out.emplace_back(r.substr(pos, i - pos));
    }
    if (i == r.size()) return out;
    pos = i + 1;
    if (pos == r.size()) {
      out.emplace_back();
      return out;
    }
  }
}

}  // namespace kv::testing
