#include "updater/query.hpp"

#include <optional>

#include "core/text.hpp"

namespace kv {

namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && bytes.size() - i >= 3) {
      const auto hi = hex_digit(bytes[i + 1]);
      const auto lo = hex_digit(bytes[i + 2]);
      if (hi && lo) {
        out.push_back(static_cast<char>((*hi << 4) | *lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return utf8_lossy(out);
}

std::pair<std::string, std::string> split_query_pair(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) return {percent_decode(item), std::string()};
  return {percent_decode(item.substr(0, eq)), percent_decode(item.substr(eq + 1))};
}

}  // namespace kv
