#pragma once
// Appends nodes to a tree while it is made. Nodes being made refer to their members and texts by
// absolute index; placing them into their final run turns that into the distance from the node,
// which keeps a finished tree valid wherever its block is moved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "savedvars/tree.hpp"

namespace kv {

class SavedVarsBuilder {
 public:
  using Kind = SavedVarsNode::Kind;

  explicit SavedVarsBuilder(SavedVarsTree& tree) : nodes_(tree.nodes_) {
    nodes_.clear();
    nodes_.emplace_back();  // the root, set by finish()
  }

  void reserve(std::size_t nodes) { nodes_.reserve(nodes); }

  static SavedVarsNode scalar(Kind kind, std::int64_t bits) {
    SavedVarsNode n;
    n.head_ = static_cast<std::uint64_t>(kind) << SavedVarsNode::kKindShift;
    n.i_ = bits;
    return n;
  }
  static SavedVarsNode null() { return scalar(Kind::Null, 0); }
  static SavedVarsNode boolean(bool b) { return scalar(Kind::Boolean, b ? 1 : 0); }
  static SavedVarsNode integer(std::int64_t v) { return scalar(Kind::Integer, v); }
  static SavedVarsNode unsigned_integer(std::uint64_t v) {
    SavedVarsNode n = scalar(Kind::Unsigned, 0);
    n.u_ = v;
    return n;
  }
  static SavedVarsNode floating(double d) {
    SavedVarsNode n = scalar(Kind::Float, 0);
    n.d_ = d;
    return n;
  }
  static Kind kind(const SavedVarsNode& n) { return n.kind(); }
  static std::int64_t integer_of(const SavedVarsNode& n) { return n.i_; }
  static double float_of(const SavedVarsNode& n) { return n.d_; }

  // Room for `size` bytes of text; the node that names them. The pointer stays valid until the
  // next append.
  SavedVarsNode text_space(std::size_t size, char*& bytes) {
    const std::size_t at = nodes_.size();
    nodes_.resize(at + (size + sizeof(SavedVarsNode) - 1) / sizeof(SavedVarsNode));
    bytes = reinterpret_cast<char*>(nodes_.data() + at);
    return container(Kind::Text, size, at);
  }
  SavedVarsNode text(std::string_view bytes) {
    char* to = nullptr;
    const SavedVarsNode n = text_space(bytes.size(), to);
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return n;
  }
  // Gives back the unused end of the last text_space when its text came out shorter.
  void shrink_text(SavedVarsNode& n, std::size_t size) {
    nodes_.resize(static_cast<std::size_t>(n.rel_) + (size + sizeof(SavedVarsNode) - 1) / sizeof(SavedVarsNode));
    n.head_ = (static_cast<std::uint64_t>(Kind::Text) << SavedVarsNode::kKindShift) | size;
  }
  // The bytes of a text node being made; valid until the next append.
  std::string_view text_of(const SavedVarsNode& n) const {
    return {reinterpret_cast<const char*>(nodes_.data() + n.rel_), n.count()};
  }

  // Places the members (an array's values, or an object's key and value pairs) as one run and
  // gives the node that holds them.
  SavedVarsNode array(std::span<const SavedVarsNode> values) { return container(Kind::Array, values.size(), place(values)); }
  SavedVarsNode object(std::span<const SavedVarsNode> pairs) {
    return container(Kind::Object, pairs.size() / 2, place(pairs));
  }

  void finish(const SavedVarsNode& root) {
    nodes_[0] = root;  // at index 0 the absolute index is also the distance
  }

 private:
  static bool has_reference(const SavedVarsNode& n) {
    const Kind k = n.kind();
    return k == Kind::Text || k == Kind::Array || k == Kind::Object;
  }
  static SavedVarsNode container(Kind kind, std::size_t count, std::size_t at) {
    SavedVarsNode n;
    n.head_ = (static_cast<std::uint64_t>(kind) << SavedVarsNode::kKindShift) | count;
    n.rel_ = static_cast<std::ptrdiff_t>(at);
    return n;
  }
  std::size_t place(std::span<const SavedVarsNode> run) {
    const std::size_t at = nodes_.size();
    nodes_.insert(nodes_.end(), run.begin(), run.end());
    for (std::size_t i = 0; i < run.size(); ++i) {
      SavedVarsNode& n = nodes_[at + i];
      if (has_reference(n)) n.rel_ -= static_cast<std::ptrdiff_t>(at + i);
    }
    return at;
  }

  std::vector<SavedVarsNode>& nodes_;
};

}  // namespace kv
