// Any bytes give a value or an error, never a crash or a hang; a value holds only valid UTF-8
// and finite numbers, and an error's line lies inside the input; the tree form is ordered.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "savedvars/reader.hpp"
#include "savedvars/tree.hpp"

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

// The tree the builders walk: every object's keys strictly ascending and each found by name.
void check_tree(const kv::SavedVarsNode& v) {
  if (v.is_object()) {
    std::string_view last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !(last < it.key())) std::abort();
      if (v.find(it.key()) != it) std::abort();
      last = it.key();
      first = false;
      check_tree(it.value());
    }
  } else if (v.is_array()) {
    for (const kv::SavedVarsNode& e : v) check_tree(e);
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
    auto tree = kv::read_saved_variables_tree(bytes);
    if (!tree) std::abort();
    check_tree(tree->root());
  } else {
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    if (r.error().line < 1 || r.error().line > lines || r.error().message.empty()) std::abort();
  }
  return 0;
}
