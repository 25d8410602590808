#pragma once
// The "character" documents: one per character the stats addon knows, with what the user's
// sharing choice shows of its money, bags and bank. Mail and anything not shared stay out.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addon_data/document.hpp"
#include "addon_data/fields.hpp"
#include "addon_data/items.hpp"
#include "core/json.hpp"
#include "settings/site_settings.hpp"

namespace kv {

// One equipped item: the parsed item text and its inventory slot (the list index).
struct CharacterGear {
  ParsedItem parsed;
  std::int64_t slot = 0;
  bool operator==(const CharacterGear&) const = default;
};
void to_json(Json& out, const CharacterGear& item);

// One document per entry of `chars`, in ascending byte order of the keys, appended to `out`;
// nothing when the table or its `chars` is no object. The digest label carries the revision.
void build_character_documents(const SavedVarsNode& db, const CharacterPolicy& policy,
                               std::int64_t site_revision, std::vector<DocumentItem>& out);
void build_character_documents(const Json& db, const CharacterPolicy& policy,
                               std::int64_t site_revision, std::vector<DocumentItem>& out);

// Every text entry of a Lua list of item texts, in index order, with its index as the slot.
std::vector<CharacterGear> collect_gear_items(const SavedVarsNode* list);
// The gear item of the next entry whose value is a text.
std::optional<CharacterGear> next_gear_item(NodeCursor& cursor);
// A copy of the next value that is a text (empty texts included).
std::optional<std::string> next_string_value(LuaCursor& cursor);
std::optional<std::string> next_string_value(NodeCursor& cursor);
// The next customisation choice of a look's `options`: entries without an integer `id` are
// skipped.
std::optional<Json> build_look_choices(NodeCursor& cursor);
// The next appearance slot of a look's `appearance`: entries without a slot 1 to 19, or with a
// slot already in `taken`, are skipped; the slot given is added to `taken`.
std::optional<Json> build_transmog_slots(NodeCursor& cursor, std::set<std::int64_t>& taken);

}  // namespace kv
