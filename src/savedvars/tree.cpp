/*
 * Converts between JSON values and the flat node tree, and moves a tree's root. Going in, a
 * recursive walk hands each value to a builder bottom-up, and finish() then writes the outermost
 * node into index 0, reserved when the builder was made. Going out, a second recursion copies
 * nodes into a JSON value that no longer needs the tree.
 */
#include "savedvars/tree.hpp"

#include <utility>

#include "savedvars/tree_builder.hpp"

namespace kv {
namespace {

SavedVarsNode node_of(SavedVarsBuilder& b, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return SavedVarsBuilder::boolean(v.get<bool>());
    case Json::value_t::number_integer: return SavedVarsBuilder::integer(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return SavedVarsBuilder::unsigned_integer(v.get<std::uint64_t>());
    case Json::value_t::number_float: return SavedVarsBuilder::floating(v.get<double>());
    case Json::value_t::string: return b.text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Collected outside the tree first: each nested value appends its own texts and members
      // there, while an array's elements must end up side by side in one run.
      std::vector<SavedVarsNode> values;
      values.reserve(v.size());
      for (const Json& e : v) values.push_back(node_of(b, e));
      return b.array(values);
    }
    case Json::value_t::object: {
      std::vector<SavedVarsNode> pairs;
      pairs.reserve(2 * v.size());
      // The JSON object iterates in byte order of its keys, which the binary search in find()
      // relies on.
      for (auto it = v.begin(); it != v.end(); ++it) {
        pairs.push_back(b.text(it.key()));
        pairs.push_back(node_of(b, it.value()));
      }
      return b.object(pairs);
    }
    default: return SavedVarsBuilder::null();  // null, and the binary type JSON from text never holds
  }
}

}  // namespace

SavedVarsTree::SavedVarsTree() {
  SavedVarsBuilder b(*this);
  b.finish(b.object({}));
}

SavedVarsTree::SavedVarsTree(const Json& value) {
  SavedVarsBuilder b(*this);
  b.finish(node_of(b, value));
}

// A second call searches the newly chosen root; if that is no object, find() gives end() and the
// result is false.
bool SavedVarsTree::select(std::string_view name) {
  const auto it = root().find(name);
  if (it == root().end()) return false;
  // Kept as an index, so it survives a move or copy of the block. With members starting at index
  // 5, the second key is at 7 and its value at 8, so root_ becomes 8.
  root_ = static_cast<std::size_t>(&it.value() - nodes_.data());
  return true;
}

Json to_json(const SavedVarsNode& node) {
  using Kind = SavedVarsNode::Kind;
  switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return node.get<bool>();
    case Kind::Integer: return node.get<std::int64_t>();
    case Kind::Unsigned: return node.get<std::uint64_t>();
    case Kind::Float: return node.get<double>();
    case Kind::Text: return std::string(node.text());
    case Kind::Array: {
      Json out = Json::array();
      auto& values = out.get_ref<Json::array_t&>();
      values.reserve(node.size());
      for (const SavedVarsNode& v : node) values.push_back(to_json(v));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // Keys are already unique and in the map's order: every insertion is at the end.
      for (auto it = node.begin(); it != node.end(); ++it)
        members.emplace_hint(members.end(), std::string(it.key()), to_json(it.value()));
      return out;
    }
  }
  return nullptr;
}

}  // namespace kv
