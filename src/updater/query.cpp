/*
 * Turns one raw query item into a decoded key and value, splitting before decoding.
 */
#include "updater/query.hpp"

#include <optional>

#include "core/text.hpp"
#include "crypto/codec.hpp"

namespace kv {

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // The count includes the "%" itself: "%41" has 3 bytes left and gives 0x41, "A", while a
    // trailing "%4" stays as written.
    if (c == '%' && bytes.size() - i >= 3) {
      const int hi = hex_digit_value(bytes[i + 1]);
      const int lo = hex_digit_value(bytes[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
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
  // An escaped "=" does not split: "a%3Db=c" gives "a=b" and "c".
  return {percent_decode(item.substr(0, eq)), percent_decode(item.substr(eq + 1))};
}

}  // namespace kv
