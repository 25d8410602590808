#pragma once
// The stats addon's item texts and containers. An item text is the game's item string (fields
// joined by ':', the item id first, the enchant id second); bags, bank and guild bank hold packed
// texts "slot:count:item", mail holds counted texts "count:item", gear holds bare item texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon_data/fields.hpp"
#include "core/json.hpp"

namespace kv {

struct ParsedItem {
  std::string item;  // the whole text, unchanged
  std::int64_t item_id = 0;  // the first field, 0 when it is no decimal
  std::optional<std::int64_t> enchant;  // the second field, only when a decimal other than 0
  bool operator==(const ParsedItem&) const = default;
};
struct PackedItem {
  ParsedItem parsed;
  std::int64_t slot = 0;
  std::int64_t count = 0;
  bool operator==(const PackedItem&) const = default;
};
struct CountedItem {
  ParsedItem parsed;
  std::int64_t count = 0;
  bool operator==(const CountedItem&) const = default;
};
struct Container {
  std::optional<std::int64_t> bag;
  std::vector<PackedItem> items;
  std::optional<std::int64_t> size;
};
// The bags or the bank as written: `at` is a UTC time text or null.
struct ContainerSection {
  Json at;
  std::vector<Container> containers;
};

// Objects with sorted keys: {enchant?, item, item_id}, plus `slot` and `count` or `count`.
void to_json(Json& out, const ParsedItem& item);
void to_json(Json& out, const PackedItem& item);
void to_json(Json& out, const CountedItem& item);
void to_json(Json& out, const Container& container);
void to_json(Json& out, const ContainerSection& section);

// Never fails: a text that is no item string still keeps its text, with item id 0.
ParsedItem parse_item_text(std::string_view text);
// "slot:count:item" with both numbers decimals and the item part present (it may be empty or
// hold further colons); none for anything else.
std::optional<PackedItem> parse_packed_item(const Json& value);
std::optional<PackedItem> parse_packed_item(const SavedVarsNode& value);
// The next entry that is a packed item text, skipping all others; none at the end.
std::optional<PackedItem> next_packed_item(LuaCursor& cursor);
std::optional<PackedItem> next_packed_item(NodeCursor& cursor);
// The next entry that is a counted item text "count:item", skipping all others.
std::optional<CountedItem> next_counted_item(LuaCursor& cursor);
std::optional<CountedItem> next_counted_item(NodeCursor& cursor);

// A bags or bank snapshot ({at, containers}); none when absent (nullptr). A snapshot of another
// type gives `at` null and no containers; every container keeps its place, valid items or not.
std::optional<ContainerSection> build_containers(const SavedVarsNode* snapshot);
// The same as JSON: the section's object, or null when absent.
Json containers_or_null(const SavedVarsNode* snapshot);

// The optional as JSON, null when empty.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace kv
