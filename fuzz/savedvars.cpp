// Any bytes give a value or an error, never a crash or a hang; a value holds only valid UTF-8
// and finite numbers, and an error's line lies inside the input. The tree and the JSON value are
// the same reading: both succeed or fail alike, the tree is ordered and writes the JSON value,
// and when the file holds the stats addon's table, the documents built from the read tree equal
// those built from the JSON value (which goes through a tree made from JSON), private blobs
// included up to their random nonce.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "addon_data/stats.hpp"
#include "core/json.hpp"
#include "crypto/private_key.hpp"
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

// Choices that differ from character to character, so that shared, private and levelling
// branches all run.
kv::CharChoice choice_for(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  kv::CharChoice c;
  c.share = {(h & 1) != 0, (h & 2) != 0, (h & 4) != 0};
  c.private_ = (h & 8) != 0;
  c.levelling = (h & 16) != 0;
  return c;
}

kv::PrivateKey fixed_key() {
  kv::PrivateKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}

// A document with what a fresh encryption changes left out.
kv::DocumentItem without_nonce(kv::DocumentItem d) {
  if (d.kind == kv::kKindPrivateBlob && d.payload.is_object()) {
    auto blob = d.payload.find("blob");
    if (blob != d.payload.end() && blob->is_object()) {
      blob->erase("nonce");
      blob->erase("ct");
    }
  }
  return d;
}

void check_documents(const kv::SavedVarsNode& db, const kv::Json& db_json) {
  if (!(kv::build_client_block(db) == kv::build_client_block(db_json))) std::abort();
  static const kv::CharacterPolicy policy = choice_for;
  static const std::optional<kv::PrivateKey> key = fixed_key();
  const auto from_tree = kv::build_stats_documents(db, policy, 3, key);
  const auto from_json = kv::build_stats_documents(db_json, policy, 3, key);
  if (from_tree.size() != from_json.size()) std::abort();
  for (std::size_t i = 0; i < from_tree.size(); ++i) {
    const kv::DocumentItem a = without_nonce(from_tree[i]), b = without_nonce(from_json[i]);
    if (a.kind != b.kind || a.subject != b.subject || a.characters != b.characters || a.digest != b.digest ||
        kv::dump_compact(a.payload) != kv::dump_compact(b.payload))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = kv::parse_saved_variables(bytes);
  auto tree = kv::read_saved_variables_tree(bytes);
  if (r.has_value() != tree.has_value()) std::abort();
  if (!r) {
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    if (r.error().line < 1 || r.error().line > lines || r.error().message.empty()) std::abort();
    if (!(tree.error() == r.error())) std::abort();
    return 0;
  }
  if (!r->is_object()) std::abort();
  check(*r);
  // The strict dump throws on invalid UTF-8 in any key or text.
  (void)r->dump();
  check_tree(tree->root());
  // Compared as written text, which keeps 10 and 10.0 apart.
  if (kv::dump_compact(kv::to_json(tree->root())) != kv::dump_compact(*r)) std::abort();

  const auto db = r->find("KorvaneDB");
  const bool in_json = db != r->end();
  if (tree->select("KorvaneDB") != in_json) std::abort();
  if (in_json) check_documents(tree->root(), *db);
  return 0;
}
