/*
 * Parses item texts into structs, groups packed ones into containers and turns the structs into
 * JSON. The walking helpers take entries from a cursor until one parses, cut off the leading
 * numbers and pass the rest to parse_item_text. The container builder runs that walk once per
 * container, and the JSON of a section is made by the nested to_json overloads. The templates
 * serve JSON values and tree nodes alike; the overloads at the end expose them for both.
 */
#include "addon_data/items.hpp"

namespace kv {

void to_json(Json& out, const ParsedItem& item) {
  out = Json{{"item", item.item}, {"item_id", item.item_id}};
  // The key is left out, not set to null, when there is no enchant.
  if (item.enchant) out["enchant"] = *item.enchant;
}

void to_json(Json& out, const PackedItem& item) {
  // This call must come first: it assigns a new object to `out`, which would discard keys added
  // earlier.
  to_json(out, item.parsed);
  out["slot"] = item.slot;
  out["count"] = item.count;
}

void to_json(Json& out, const CountedItem& item) {
  to_json(out, item.parsed);
  out["count"] = item.count;
}

void to_json(Json& out, const Container& container) {
  out = Json{{"bag", json_or_null(container.bag)},
             {"items", container.items},
             {"size", json_or_null(container.size)}};
}

void to_json(Json& out, const ContainerSection& section) {
  out = Json{{"at", section.at}, {"containers", section.containers}};
}

ParsedItem parse_item_text(std::string_view text) {
  ParsedItem p;
  p.item = std::string(text);
  // Without a colon this is npos and the next substr takes the whole text, so "100" alone still
  // gives item id 100.
  const std::size_t first = text.find(':');
  p.item_id = parse_signed_decimal(text.substr(0, first)).value_or(0);
  if (first != std::string_view::npos) {
    const std::string_view rest = text.substr(first + 1);
    // For "100:25:0" the rest is "25:0" and the enchant 25; for "100::7" the second field is empty
    // and gives none.
    const auto enchant = parse_signed_decimal(rest.substr(0, rest.find(':')));
    if (enchant && *enchant != 0) p.enchant = enchant;
  }
  return p;
}

namespace {

template <class Value>
std::optional<PackedItem> packed_item(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = text_view(value);
  const std::size_t a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  // Only the first two colons separate fields, so "3:20:100:25" is slot 3, count 20 and item text
  // "100:25".
  const std::size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto slot = parse_signed_decimal(text.substr(0, a));
  const auto count = parse_signed_decimal(text.substr(a + 1, b - a - 1));
  // Both numbers are required; an unreadable one rejects the entry instead of becoming 0.
  if (!slot || !count) return std::nullopt;
  return PackedItem{parse_item_text(text.substr(b + 1)), *slot, *count};
}

template <class Value>
std::optional<PackedItem> next_packed(BasicLuaCursor<Value>& cursor) {
  while (const auto* e = cursor.take()) {
    if (auto item = packed_item(*e->value)) return item;
  }
  return std::nullopt;
}

template <class Value>
std::optional<CountedItem> next_counted(BasicLuaCursor<Value>& cursor) {
  while (const auto* e = cursor.take()) {
    if (!e->value->is_string()) continue;
    const std::string_view text = text_view(*e->value);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    // "5:100:25" gives count 5 and item text "100:25". An entry whose count is no decimal is
    // passed over and the walk goes on.
    const auto count = parse_signed_decimal(text.substr(0, colon));
    if (!count) continue;
    return CountedItem{parse_item_text(text.substr(colon + 1)), *count};
  }
  return std::nullopt;
}

std::optional<ContainerSection> containers(const SavedVarsNode* snapshot) {
  if (!snapshot) return std::nullopt;
  ContainerSection section;
  section.at = json_timestamp_field(*snapshot, "at");
  const NodeEntries list = lua_list_entries(json_member(*snapshot, "containers"));
  section.containers.reserve(list.size());
  for (const NodeEntry& entry : list) {
    Container c;
    c.bag = json_i64_field(*entry.value, "bag");
    c.size = json_i64_field(*entry.value, "size");
    const NodeEntries items = lua_list_entries(json_member(*entry.value, "items"));
    // Each container gets a fresh cursor, since a cursor only moves forward.
    NodeCursor cursor{items};
    while (auto item = next_packed(cursor)) c.items.push_back(std::move(*item));
    // Added even when no item parsed, so that an empty bag still shows with its number and size.
    section.containers.push_back(std::move(c));
  }
  return section;
}

Json containers_json(const SavedVarsNode* snapshot) {
  const auto section = containers(snapshot);
  return section ? Json(*section) : Json();
}

}  // namespace

std::optional<PackedItem> parse_packed_item(const Json& value) { return packed_item(value); }
std::optional<PackedItem> parse_packed_item(const SavedVarsNode& value) { return packed_item(value); }
std::optional<PackedItem> next_packed_item(LuaCursor& cursor) { return next_packed(cursor); }
std::optional<PackedItem> next_packed_item(NodeCursor& cursor) { return next_packed(cursor); }
std::optional<CountedItem> next_counted_item(LuaCursor& cursor) { return next_counted(cursor); }
std::optional<CountedItem> next_counted_item(NodeCursor& cursor) { return next_counted(cursor); }
std::optional<ContainerSection> build_containers(const SavedVarsNode* snapshot) { return containers(snapshot); }
Json containers_or_null(const SavedVarsNode* snapshot) { return containers_json(snapshot); }

}  // namespace kv
