#pragma once
// Reading the query items of a korvane:// link.
#include <string>
#include <string_view>
#include <utility>

namespace kv {

// Splits one item at its first "=" (an item without one is all key, with an empty value); both
// halves are percent-decoded.
std::pair<std::string, std::string> split_query_pair(std::string_view item);

// "+" becomes a blank and "%" with two hexadecimal digits the byte they give; any other "%" stays
// as it is. The bytes are then read as UTF-8, each invalid sequence becoming U+FFFD.
std::string percent_decode(std::string_view bytes);

}  // namespace kv
