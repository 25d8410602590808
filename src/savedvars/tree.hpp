#pragma once
// The values of a SavedVariables file as one flat block of nodes: what the reader makes and what
// the document builders walk. A JSON value of the same shape is written from it only where JSON
// is needed, so reading a file of many small tables costs a few large allocations instead of one
// per member and per text.
//
// Accessors follow the JSON library's names (is_object, find, key(), value(), get<T>), so code
// that walks one reads the same as code that walks the other.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kv {

class SavedVarsTree;

// One value. Arrays and objects hold their members in one run of nodes elsewhere in the tree
// (an object as key, value, key, value..., keys in byte order and unique); a text holds its
// bytes in the same block (the reader's texts are valid UTF-8). Nodes are only ever reached through a tree and its
// references stay valid as long as the tree lives, moved or not.
class SavedVarsNode {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, Text, Array, Object };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SavedVarsNode;
    using difference_type = std::ptrdiff_t;
    using pointer = const SavedVarsNode*;
    using reference = const SavedVarsNode&;

    const_iterator() = default;
    // The member's value (an array's element).
    const SavedVarsNode& value() const { return at_[object_ ? 1 : 0]; }
    // An object member's name.
    std::string_view key() const { return at_[0].text(); }
    const SavedVarsNode& operator*() const { return value(); }
    const SavedVarsNode* operator->() const { return &value(); }
    const_iterator& operator++() {
      at_ += object_ ? 2 : 1;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class SavedVarsNode;
    const_iterator(const SavedVarsNode* at, bool object) : at_(at), object_(object) {}
    const SavedVarsNode* at_ = nullptr;
    bool object_ = false;
  };

  Kind kind() const { return static_cast<Kind>(head_ >> kKindShift); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  // As in the JSON library: unsigned values count as integers too.
  bool is_number_integer() const { return kind() == Kind::Integer || kind() == Kind::Unsigned; }
  bool is_number_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_number_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_number_integer() || is_number_float(); }
  bool is_string() const { return kind() == Kind::Text; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Members of an array or object; 0 for null, 1 for any other value (the JSON library's rule).
  std::size_t size() const {
    switch (kind()) {
      case Kind::Null: return 0;
      case Kind::Array:
      case Kind::Object: return count();
      default: return 1;
    }
  }
  bool empty() const { return size() == 0; }

  // The bytes of a text; empty for any other value.
  std::string_view text() const {
    if (!is_string() || count() == 0) return {};
    return {reinterpret_cast<const char*>(this + rel_), count()};
  }

  // Numbers and booleans convert among each other as in the JSON library; a text gives its bytes.
  // Anything else is a logic error of the caller, who checks the kind first.
  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      if (!is_string()) throw std::logic_error("saved value is not a text");
      return T(text());
    } else {
      static_assert(std::is_arithmetic_v<T>);
      switch (kind()) {
        case Kind::Boolean:
        case Kind::Integer: return static_cast<T>(i_);
        case Kind::Unsigned: return static_cast<T>(u_);
        case Kind::Float: return static_cast<T>(d_);
        default: throw std::logic_error("saved value is not a number");
      }
    }
  }

  const_iterator begin() const {
    if (!is_array() && !is_object()) return end();
    return const_iterator(this + rel_, is_object());
  }
  const_iterator end() const {
    if (!is_array() && !is_object()) return const_iterator(this, false);
    return const_iterator(this + rel_ + static_cast<std::ptrdiff_t>(count() * (is_object() ? 2 : 1)),
                          is_object());
  }
  // The member named `name`, or end(); end() for anything but an object.
  const_iterator find(std::string_view name) const {
    if (!is_object()) return end();
    const SavedVarsNode* members = this + rel_;
    std::size_t lo = 0, hi = count();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (members[2 * mid].text() < name)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < count() && members[2 * lo].text() == name) return const_iterator(members + 2 * lo, true);
    return end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // An array's element; unchecked, as the JSON library's operator[] on a const value.
  const SavedVarsNode& operator[](std::size_t i) const { return this[rel_ + static_cast<std::ptrdiff_t>(i)]; }
  const SavedVarsNode& front() const { return *begin(); }

 private:
  friend class SavedVarsTree;
  friend class SavedVarsBuilder;
  static constexpr int kKindShift = 56;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kKindShift) - 1;

  std::size_t count() const { return static_cast<std::size_t>(head_ & kCountMask); }

  std::uint64_t head_ = 0;  // kind in the top byte, member count or text length below
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
    std::ptrdiff_t rel_;  // in nodes, from this node to its members or its text
  };
};
static_assert(sizeof(SavedVarsNode) == 16);

// One growing run of nodes, grown without first filling the new room (texts are copied over
// it at once).
class SavedVarsNodes {
 public:
  SavedVarsNodes() = default;
  SavedVarsNodes(SavedVarsNodes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  SavedVarsNodes& operator=(SavedVarsNodes&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  // A copy is valid as it stands: nodes refer to each other by distance.
  SavedVarsNodes(const SavedVarsNodes& o) { *this = o; }
  SavedVarsNodes& operator=(const SavedVarsNodes& o) {
    if (this != &o) {
      size_ = 0;
      reserve(o.size_);
      if (o.size_ != 0) std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(SavedVarsNode));
      size_ = o.size_;
    }
    return *this;
  }
  ~SavedVarsNodes() { std::free(data_); }

  SavedVarsNode* data() { return data_; }
  const SavedVarsNode* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Room for `count` more nodes at the end, uninitialised; gives the index of the first.
  std::size_t grow(std::size_t count) {
    if (count > capacity_ - size_) reserve(std::max(size_ + count, 2 * capacity_));
    const std::size_t at = size_;
    size_ += count;
    return at;
  }
  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    void* more = std::realloc(data_, count * sizeof(SavedVarsNode));
    if (more == nullptr) throw std::bad_alloc();
    data_ = static_cast<SavedVarsNode*>(more);
    capacity_ = count;
  }

 private:
  SavedVarsNode* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Owns the nodes. Made by the reader, or from a JSON value of the same kind.
class SavedVarsTree {
 public:
  SavedVarsTree();  // an empty object
  // The same value as a tree: for callers that hold JSON (tests, values built in code). Object
  // keys keep the JSON library's byte order.
  SavedVarsTree(const Json& value);  // NOLINT: converting on purpose

  const SavedVarsNode& root() const { return nodes_.data()[root_]; }
  // Makes the root's member `name` the root (the rest of the tree stays allocated); false, and
  // the root unchanged, when the root has no such member.
  bool select(std::string_view name);

 private:
  friend class SavedVarsBuilder;
  SavedVarsNodes nodes_;
  std::size_t root_ = 0;
};

// The JSON library's value of a node: texts, numbers, arrays and objects as they are.
Json to_json(const SavedVarsNode& node);

}  // namespace kv
