#include "core/float_text.hpp"

#include <fast_float/fast_float.h>

#include <system_error>

namespace kv {

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto result = fast_float::from_chars(text.data(), end, value, fast_float::chars_format::general);
  // Beyond the range of a double the value is the infinity or the zero; newer versions of the
  // library say so in the result as well.
  const bool read = result.ec == std::errc() || result.ec == std::errc::result_out_of_range;
  if (!read || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace kv
