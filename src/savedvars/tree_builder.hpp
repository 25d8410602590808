#pragma once
// Appends nodes to a tree while it is made. Nodes being made refer to their members and texts by
// absolute index; placing them into their final run turns that into the distance from the node,
// which keeps a finished tree valid wherever its block is moved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/simd.hpp"
#include "savedvars/tree.hpp"

namespace kv {

class SavedVarsBuilder {
 public:
  using Kind = SavedVarsNode::Kind;

  explicit SavedVarsBuilder(SavedVarsTree& tree) : nodes_(tree.nodes_) {
    nodes_ = SavedVarsNodes();
    nodes_.grow(1);  // the root, set by finish()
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
  // The text's room is whole nodes, its unused end zero: a text of up to 16 bytes can be read
  // as its 16 bytes of room (see first16).
  SavedVarsNode text(std::string_view bytes) {
    const std::size_t count = (bytes.size() + sizeof(SavedVarsNode) - 1) / sizeof(SavedVarsNode);
    const std::size_t at = nodes_.grow(count);
    if (count != 0) {
      nodes_.data()[at + count - 1] = SavedVarsNode();
      std::memcpy(static_cast<void*>(nodes_.data() + at), bytes.data(), bytes.size());
    }
    return container(Kind::Text, bytes.size(), at);
  }
  // The same for bytes that lie in a buffer readable up to `end`: short texts are copied as
  // whole 16-byte blocks with what follows them cleared, without a call to memcpy.
  SavedVarsNode text(std::string_view bytes, const char* end) {
    const std::size_t size = bytes.size();
    if (size == 0 || size > 2 * sizeof(SavedVarsNode) ||
        static_cast<std::size_t>(end - bytes.data()) < 2 * sizeof(SavedVarsNode))
      return text(bytes);
    const std::size_t count = size > sizeof(SavedVarsNode) ? 2 : 1;
    const std::size_t at = nodes_.grow(count);
    using platform::Bytes16;
    static constexpr Bytes16 kLane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes16 block[2];
    std::memcpy(block, bytes.data(), sizeof block);
    const auto n = static_cast<unsigned char>(size);
    block[0] &= reinterpret_cast<Bytes16>(kLane < n);
    block[1] &= reinterpret_cast<Bytes16>(kLane + 16 < n);
    if (count == 2)
      std::memcpy(static_cast<void*>(nodes_.data() + at), block, 2 * sizeof(SavedVarsNode));
    else
      std::memcpy(static_cast<void*>(nodes_.data() + at), block, sizeof(SavedVarsNode));
    return container(Kind::Text, size, at);
  }
  // The first 16 bytes of a text being made, zero after its end.
  const unsigned char* first16(const SavedVarsNode& n) const {
    static constexpr unsigned char kNone[16] = {};
    return n.count() == 0 ? kNone : reinterpret_cast<const unsigned char*>(nodes_.data() + n.rel_);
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
  // The same, member by member: open_run(), at most `room` push()es, then close_object().
  std::size_t open_run(std::size_t room) {
    nodes_.reserve(nodes_.size() + room);
    return nodes_.size();
  }
  void push(const SavedVarsNode& n) { settle(n, nodes_.grow(1)); }
  SavedVarsNode close_object(std::size_t run) { return container(Kind::Object, (nodes_.size() - run) / 2, run); }

  void finish(const SavedVarsNode& root) {
    nodes_.data()[0] = root;  // at index 0 the absolute index is also the distance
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
  // Puts a node made here at its final index, its reference turned into a distance.
  void settle(const SavedVarsNode& n, std::size_t at) {
    SavedVarsNode& to = nodes_.data()[at];
    to = n;
    if (has_reference(to)) to.rel_ -= static_cast<std::ptrdiff_t>(at);
  }
  std::size_t place(std::span<const SavedVarsNode> run) {
    const std::size_t at = nodes_.grow(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) settle(run[i], at + i);
    return at;
  }

  SavedVarsNodes& nodes_;
};

}  // namespace kv
