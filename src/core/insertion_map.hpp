#pragma once
// A map from text keys that iterates in the order keys were first inserted. Used where a map's
// order reaches output (the combat-log GUID maps, their checkpoints and documents), so the same
// input gives the same bytes on every run. Lookups are hashed; erasing leaves a hole that later
// compaction removes, so erasing stays cheap on large maps.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text_hash.hpp"

namespace kv {

template <class V>
class InsertionMap {
  using Slot = std::optional<std::pair<std::string, V>>;

 public:
  using value_type = std::pair<std::string, V>;

  template <bool Const>
  class basic_iterator {
    using SlotIt = std::conditional_t<Const, typename std::vector<Slot>::const_iterator,
                                      typename std::vector<Slot>::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string, V>;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() = default;
    basic_iterator(SlotIt it, SlotIt end) : it_(it), end_(end) { skip(); }
    reference operator*() const { return **it_; }
    pointer operator->() const { return &**it_; }
    basic_iterator& operator++() {
      ++it_;
      skip();
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const basic_iterator& o) const { return it_ == o.it_; }

   private:
    void skip() {
      while (it_ != end_ && !it_->has_value()) ++it_;
    }
    SlotIt it_{}, end_{};
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  InsertionMap() = default;
  InsertionMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  iterator begin() { return iterator(slots_.begin(), slots_.end()); }
  iterator end() { return iterator(slots_.end(), slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.cbegin(), slots_.cend()); }
  const_iterator end() const { return const_iterator(slots_.cend(), slots_.cend()); }

  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds the entry at the end; an existing key keeps its value. True when added.
  bool insert(std::string key, V value) {
    auto [it, added] = index_.try_emplace(key, slots_.size());
    if (!added) return false;
    slots_.emplace_back(std::in_place, std::move(key), std::move(value));
    return true;
  }
  // Adds the entry at the end, or replaces the value of an existing key in its place.
  void insert_or_assign(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    insert(std::move(key), std::move(value));
  }
  // True when the key was there.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    slots_[it->second].reset();
    index_.erase(it);
    if (slots_.size() > 32 && index_.size() * 2 < slots_.size()) compact();
    return true;
  }
  // Removes entries from the front (the earliest inserted) until at most `n` remain.
  void keep_last(std::size_t n) {
    std::size_t excess = size() > n ? size() - n : 0;
    for (auto& slot : slots_) {
      if (excess == 0) break;
      if (!slot) continue;
      index_.erase(slot->first);
      slot.reset();
      --excess;
    }
    compact();
  }
  void clear() {
    slots_.clear();
    index_.clear();
  }
  void reserve(std::size_t n) {
    slots_.reserve(n);
    index_.reserve(n);
  }

  // Equal when both hold the same entries in the same order.
  bool operator==(const InsertionMap& o) const {
    if (size() != o.size()) return false;
    auto a = begin();
    auto b = o.begin();
    for (; a != end(); ++a, ++b)
      if (!(a->first == b->first && a->second == b->second)) return false;
    return true;
  }

 private:
  void compact() {
    std::vector<Slot> kept;
    kept.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot) {
        index_[slot->first] = kept.size();
        kept.push_back(std::move(slot));
      }
    slots_ = std::move(kept);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return hash_text(s); }
  };
  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kv
