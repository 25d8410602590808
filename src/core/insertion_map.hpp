#pragma once
// A map from text keys that iterates in the order keys were first inserted. Used where a map's
// order reaches output (the combat-log GUID maps, their checkpoints and documents), so the same
// input gives the same bytes on every run. Lookups are hashed; erasing leaves a hole that later
// compaction removes, so erasing stays cheap on large maps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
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
  bool empty() const { return index_.size() == 0; }

  iterator begin() { return iterator(slots_.begin(), slots_.end()); }
  iterator end() { return iterator(slots_.end(), slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.cbegin(), slots_.cend()); }
  const_iterator end() const { return const_iterator(slots_.cend(), slots_.cend()); }

  const V* find(std::string_view key) const {
    const std::size_t at = index_.find(key, slots_);
    return at == Index::kNone ? nullptr : &slots_[at]->second;
  }
  V* find(std::string_view key) {
    const std::size_t at = index_.find(key, slots_);
    return at == Index::kNone ? nullptr : &slots_[at]->second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds the entry at the end; an existing key keeps its value. True when added.
  bool insert(std::string key, V value) {
    if (index_.find(key, slots_) != Index::kNone) return false;
    slots_.emplace_back(std::in_place, std::move(key), std::move(value));
    try {
      index_.add(slots_.size() - 1, slots_);
    } catch (...) {
      slots_.pop_back();
      throw;
    }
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
    const std::size_t at = index_.remove(key, slots_);
    if (at == Index::kNone) return false;
    slots_[at].reset();
    if (slots_.size() > 32 && index_.size() * 2 < slots_.size()) compact();
    return true;
  }
  // Removes entries from the front (the earliest inserted) until at most `n` remain.
  void keep_last(std::size_t n) {
    std::size_t excess = size() > n ? size() - n : 0;
    for (auto& slot : slots_) {
      if (excess == 0) break;
      if (!slot) continue;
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
    index_.reserve(n, slots_);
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
  // Open addressing over the entries' positions in `slots_`, by the keys' hashes: a lookup is a
  // hash, a masked index and, for the rare equal hash, one comparison of texts.
  class Index {
   public:
    static constexpr std::size_t kNone = SIZE_MAX;

    std::size_t size() const { return live_; }
    std::size_t find(std::string_view key, const std::vector<Slot>& slots) const {
      if (cells_.empty()) return kNone;
      const uint64_t h = hash_text(key);
      for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
        const Cell& c = cells_[i];
        if (c.at == kEmpty) return kNone;
        if (c.at != kGone && c.hash == h && slots[c.at]->first == key) return c.at;
      }
    }
    // The entry at `at`, just added to the entries, which the index does not name yet.
    void add(std::size_t at, const std::vector<Slot>& slots) {
      if ((used_ + 1) * 2 > cells_.size()) {
        rebuild(std::max<std::size_t>(16, (live_ + 1) * 4), slots);  // the new entry included
        return;
      }
      place(hash_text(slots[at]->first), at);
    }
    std::size_t remove(std::string_view key, const std::vector<Slot>& slots) {
      if (cells_.empty()) return kNone;
      const uint64_t h = hash_text(key);
      for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
        Cell& c = cells_[i];
        if (c.at == kEmpty) return kNone;
        if (c.at != kGone && c.hash == h && slots[c.at]->first == key) {
          const std::size_t at = c.at;
          c.at = kGone;
          --live_;
          return at;
        }
      }
    }
    void clear() {
      cells_.clear();
      live_ = used_ = 0;
    }
    void reserve(std::size_t n, const std::vector<Slot>& slots) {
      if (n * 2 > cells_.size()) rebuild(n * 2, slots);
    }
    // Anew from the entries, for room or after the entries moved.
    void rebuild(std::size_t room, const std::vector<Slot>& slots) {
      std::size_t cells = 16;
      while (cells < room) cells *= 2;
      cells_.assign(cells, Cell{});
      live_ = used_ = 0;
      for (std::size_t at = 0; at < slots.size(); ++at)
        if (slots[at]) place(hash_text(slots[at]->first), at);
    }

   private:
    static constexpr std::size_t kEmpty = SIZE_MAX;
    static constexpr std::size_t kGone = SIZE_MAX - 1;
    struct Cell {
      uint64_t hash = 0;
      std::size_t at = kEmpty;
    };
    std::size_t mask() const { return cells_.size() - 1; }
    void place(uint64_t h, std::size_t at) {
      std::size_t i = h & mask();
      while (cells_[i].at != kEmpty) i = (i + 1) & mask();
      cells_[i] = Cell{h, at};
      ++live_;
      ++used_;
    }

    std::vector<Cell> cells_;
    std::size_t live_ = 0;  // cells naming an entry
    std::size_t used_ = 0;  // cells ever filled since the last rebuild, removed ones included
  };

  void compact() {
    std::vector<Slot> kept;
    kept.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot) kept.push_back(std::move(slot));
    slots_ = std::move(kept);
    index_.rebuild(slots_.size() * 2, slots_);
  }

  std::vector<Slot> slots_;
  Index index_;
};

}  // namespace kv
