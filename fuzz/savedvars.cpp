// Any bytes give a value or an error, never a crash or a hang; a value holds only valid UTF-8
// and finite numbers, and an error's line lies inside the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "savedvars/reader.hpp"

namespace {

void check(const kv::Json& v) {
  switch (v.type()) {
    case kv::Json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) std::abort();
      break;
    case kv::Json::value_t::array:
      for (const auto& e : v) check(e);
      break;
    case kv::Json::value_t::object:
      for (const auto& [k, e] : v.items()) check(e);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = kv::parse_saved_variables(bytes);
  if (r) {
    if (!r->is_object()) std::abort();
    check(*r);
    // The strict dump throws on invalid UTF-8 in any key or text.
    (void)r->dump();
  } else {
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    if (r.error().line < 1 || r.error().line > lines || r.error().message.empty()) std::abort();
  }
  return 0;
}
