/*
 * Turns the stats addon's table into upload documents, one per character. The payload is read
 * member by member from the tree, then digested with the site revision and moved into the
 * document. A member that is missing or of the wrong type becomes null or is left out, so a bad
 * field does not cost the whole document. Gear, look options and appearance slots come through a
 * cursor: each step function skips entries it cannot use, hands back one it can, and returns
 * nothing once the entries run out. The functions at the end wrap the file-local ones, and the
 * payload code calls some of those wrappers.
 */
#include "addon_data/character.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "addon_data/digest.hpp"

namespace kv {
namespace {

// Bounds the ids one talent group's order can add to a payload, however long the saved text is.
constexpr std::size_t kMaxOrderIds = 80;
// Counts the choices kept, not the entries read, so skipped entries do not use it up.
constexpr std::size_t kMaxLookChoices = 40;
constexpr std::int64_t kLastAppearanceSlot = 19;

// Calls `piece` for every part of `text` between commas (one empty part for an empty text).
template <class F>
void for_each_comma_piece(std::string_view text, F&& piece) {
  // `text` shrinks from the front each round, so "a,,b" gives "a", "" and "b". On the last piece
  // `comma` is npos and substr takes the whole rest; the loop has to return there, because npos +
  // 1 wraps to 0 and nothing more would be removed.
  while (true) {
    const std::size_t comma = text.find(',');
    // `piece` returns false to end the walk early.
    if (!piece(text.substr(0, comma))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// A member that should be a text, as a view; empty when it is missing or of another type.
std::string_view text_member(const SavedVarsNode& value, std::string_view name) {
  // The result is a view, not a copy, so use it only while the tree it came from is alive.
  const SavedVarsNode* m = json_member(value, name);
  return m && m->is_string() ? m->text() : std::string_view();
}

// Whole numbers are accepted too and become floats, so 95 is written as 95.0. NaN and infinity
// have no JSON form and give null.
Json item_level(const SavedVarsNode& record, std::string_view name) {
  const auto v = json_f64_field(record, name);
  return v && std::isfinite(*v) ? Json(*v) : Json();
}

// Reads "id:rank" pairs: "101:2,102:0,x" gives {"101": 2}, as rank 0 lies outside 1 to 9 and "x"
// has no colon. Unusable pairs are passed over without ending the walk.
Json group_nodes(std::string_view text) {
  Json nodes = Json::object();
  for_each_comma_piece(text, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return true;
    const auto id = parse_unsigned_decimal(piece.substr(0, colon));
    const auto rank = parse_unsigned_decimal(piece.substr(colon + 1));
    // The key is rebuilt from the parsed number, so "7" and "007" are one node, and a later pair
    // for the same id replaces the earlier rank.
    if (id && *id != 0 && rank && *rank >= 1 && *rank <= 9) nodes[std::to_string(*id)] = *rank;
    return true;
  });
  return nodes;
}

// Order and repeats are kept, unlike in the nodes: "5,5,0,7" gives [5, 5, 7]. The callback returns
// false once the cap is reached, which stops the reading there.
Json group_order(std::string_view text) {
  Json order = Json::array();
  for_each_comma_piece(text, [&](std::string_view piece) {
    const auto id = parse_unsigned_decimal(piece);
    if (id && *id != 0) order.push_back(*id);
    return order.size() < kMaxOrderIds;
  });
  return order;
}

Json talents_object(const SavedVarsNode* found) {
  // A null tree stands in for a missing talents table, so the lookups below find nothing and the
  // result still has its empty `trees` and null spec members. It is static because `t` refers into
  // it.
  static const SavedVarsTree kMissing{Json()};
  const SavedVarsNode& t = found ? *found : kMissing.root();
  Json out = Json::object();
  Json trees = Json::array();
  // An entry that is no table still adds a row of nulls, so the trees after it keep their
  // position.
  for (const NodeEntry& e : lua_list_entries(json_member(t, "trees"))) {
    trees.push_back(Json{{"name", json_or_null(json_string_field(*e.value, "name"))},
                         {"points", json_or_null(json_i64_field(*e.value, "points"))},
                         {"ranks", json_or_null(json_string_field(*e.value, "ranks"))}});
  }
  out["trees"] = std::move(trees);
  out["spec_index"] = json_or_null(json_i64_field(t, "specIndex"));
  out["spec_id"] = json_or_null(json_i64_field(t, "specID"));
  out["spec_name"] = json_or_null(json_string_field(t, "specName"));
  // Unlike the spec members, `tree_id` and `active_group` are left out when there is no usable
  // value, not written as null.
  if (const auto tree = json_i64_field(t, "treeID")) out["tree_id"] = *tree;
  if (const auto active = json_i64_field(t, "activeGroup"); active == 1 || active == 2)
    out["active_group"] = *active;

  Json groups = Json::array();
  for (const NodeEntry& e : lua_list_entries(json_member(t, "groups"))) {
    const SavedVarsNode& g = *e.value;
    const auto number = json_i64_field(g, "group");
    // An empty optional differs from both numbers, so this also drops entries without a group and
    // makes the dereferences below valid.
    if (number != 1 && number != 2) continue;
    const bool taken = std::any_of(groups.begin(), groups.end(),
                                   [&](const Json& a) { return a["group"] == *number; });
    if (taken) continue;  // the first entry for a group number wins
    Json group = Json{{"group", *number},
                      {"nodes", group_nodes(text_member(g, "nodes"))},
                      {"order", group_order(text_member(g, "order"))}};
    for (const char* name : {"points", "unspent"}) {
      // A negative count is left out, while 0 is kept.
      if (const auto v = json_i64_field(g, name); v && *v >= 0) group[name] = *v;
    }
    groups.push_back(std::move(group));
  }
  // `groups` is absent, not an empty list, when no entry was usable.
  if (!groups.empty()) out["groups"] = std::move(groups);
  return out;
}

// A missing list gives an empty array, and an entry without usable members still gives a row of
// nulls.
Json professions_list(const SavedVarsNode* list) {
  Json out = Json::array();
  for (const NodeEntry& e : lua_list_entries(list)) {
    out.push_back(Json{{"category", json_or_null(json_string_field(*e.value, "cat"))},
                       {"max", json_or_null(json_i64_field(*e.value, "max"))},
                       {"name", json_or_null(json_string_field(*e.value, "name"))},
                       {"rank", json_or_null(json_i64_field(*e.value, "rank"))}});
  }
  return out;
}

// The table is a set keyed by id: {[12] = true, [7] = false} gives [12]. Keys that are not whole
// numbers are passed over.
Json attunements_list(const SavedVarsNode* found) {
  std::vector<std::int64_t> ids;
  if (found && found->is_object()) {
    for (auto it = found->begin(); it != found->end(); ++it) {
      if (!it.value().is_boolean() || !it.value().get<bool>()) continue;
      if (const auto id = parse_signed_decimal(it.key())) ids.push_back(*id);
    }
  }
  // The object's keys are in text order, where "10" comes before "9", so the ids are sorted again
  // as numbers.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// "ff8800" passes; "FF8800" and "#ff8800" do not, and the caller then writes null.
bool is_lower_hex_colour(const SavedVarsNode* v) {
  if (!v || !v->is_string()) return false;
  const std::string_view s = text_view(*v);
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Keeps a saved false apart from an unknown value, which becomes null.
Json optional_bool(const SavedVarsNode* v) { return v && v->is_boolean() ? Json(v->get<bool>()) : Json(); }

// The look's own table wins; the record's is used when the look has none or holds another type
// there. The result is null when neither is a table or no option in the chosen one is usable.
Json customisation_object(const SavedVarsNode& record, const SavedVarsNode& look) {
  const SavedVarsNode* c = json_member(look, "customisation");
  if (!c || !c->is_object()) c = json_member(record, "customisation");
  if (!c || !c->is_object()) return nullptr;
  Json options = Json::array();
  const NodeEntries entries = lua_list_entries(json_member(*c, "options"));
  NodeCursor cursor{entries};
  while (options.size() < kMaxLookChoices) {
    auto choice = build_look_choices(cursor);
    if (!choice) break;
    options.push_back(std::move(*choice));
  }
  if (options.empty()) return nullptr;
  return Json{{"captured_at", json_timestamp_field(*c, "capturedAt")},
              {"options", std::move(options)},
              {"source", json_or_null(json_string_field(*c, "source"))}};
}

Json look_object(const SavedVarsNode& record, const SavedVarsNode& look) {
  Json out = Json::object();
  out["race_id"] = json_or_null(json_i64_field(look, "raceId"));
  out["sex"] = json_or_null(json_i64_field(look, "sex"));
  // json_member takes a reference, so a missing `hidden` table has to be caught before looking
  // inside it. One of another type simply has no members.
  const SavedVarsNode* hidden = json_member(look, "hidden");
  out["hidden"] = Json{{"cloak", hidden ? optional_bool(json_member(*hidden, "cloak")) : Json()},
                       {"helm", hidden ? optional_bool(json_member(*hidden, "helm")) : Json()}};
  Json appearance = Json::array();
  const NodeEntries entries = lua_list_entries(json_member(look, "appearance"));
  NodeCursor cursor{entries};
  // Lives across all calls for this look, so the first usable entry for a slot wins and later ones
  // are skipped.
  std::set<std::int64_t> taken;
  while (auto slot = build_transmog_slots(cursor, taken)) appearance.push_back(std::move(*slot));
  out["appearance"] = std::move(appearance);
  out["customisation"] = customisation_object(record, look);
  return out;
}

// A choice that is off leaves its key out, while a null under a present key means shared but not
// found. A character without a private entry gives an empty object whatever the choices are.
Json shared_object(const SavedVarsNode& db, std::string_view char_key, const Share& share) {
  Json out = Json::object();
  const SavedVarsNode* priv = json_member(db, "private");
  const SavedVarsNode* entry = priv ? json_member(*priv, char_key) : nullptr;
  if (!entry) return out;
  if (share.gold) out["gold"] = json_or_null(json_i64_field(*entry, "money"));
  if (share.bags) out["bags"] = containers_or_null(json_member(*entry, "bags"));
  if (share.bank) out["bank"] = containers_or_null(json_member(*entry, "bank"));
  return out;
}

Json character_payload(const SavedVarsNode& db, std::string_view char_key, const SavedVarsNode& record,
                       const Share& share) {
  Json p = Json::object();
  p["char_key"] = std::string(char_key);
  using Names = std::pair<const char*, const char*>;  // document key, record key
  // Each row pairs the document's key with the record's, as the two differ in places: `guild_rank`
  // is read from `guildRank`. An empty text comes out as null.
  static constexpr Names kTexts[] = {{"name", "name"},       {"realm", "realm"},
                                     {"class", "class"},     {"race", "race"},
                                     {"faction", "faction"}, {"guild", "guild"},
                                     {"guild_rank", "guildRank"}};
  static constexpr Names kIntegers[] = {{"sex", "sex"},
                                        {"level", "level"},
                                        {"guild_rank_index", "guildRankIndex"},
                                        {"server_updated_at", "serverUpdatedAt"}};
  for (const auto& [key, source] : kTexts) p[key] = json_or_null(json_string_field(record, source));
  for (const auto& [key, source] : kIntegers) p[key] = json_or_null(json_i64_field(record, source));
  p["item_level"] = Json{{"average", item_level(record, "avgItemLevel")},
                         {"equipped", item_level(record, "equippedItemLevel")}};
  p["gear"] = collect_gear_items(json_member(record, "gear"));
  p["talents"] = talents_object(json_member(record, "talents"));
  p["professions"] = professions_list(json_member(record, "professions"));
  p["attunements"] = attunements_list(json_member(record, "attunements"));
  p["updated_at"] = json_timestamp_field(record, "updatedAt");
  // The choices are part of the payload, so changing one changes the digest even when there is
  // nothing private to show.
  p["visibility"] = Json{{"bags", share.bags}, {"bank", share.bank}, {"gold", share.gold}};
  // Without a look table the key is absent, not null.
  if (const SavedVarsNode* look = json_member(record, "look"); look && look->is_object())
    p["look"] = look_object(record, *look);
  p["shared"] = shared_object(db, char_key, share);
  return p;
}

std::optional<CharacterGear> next_gear(NodeCursor& cursor) {
  while (const auto* e = cursor.take()) {
    // The slot is the entry's list index, not a running count, so an empty slot in the list does
    // not shift the items after it.
    if (e->value->is_string()) return CharacterGear{parse_item_text(text_view(*e->value)), e->index};
  }
  return std::nullopt;
}

std::vector<CharacterGear> gear_items(const SavedVarsNode* list) {
  std::vector<CharacterGear> out;
  const NodeEntries entries = lua_list_entries(list);
  NodeCursor cursor{entries};
  while (auto item = next_gear(cursor)) out.push_back(std::move(*item));
  return out;
}

// One body serves both the JSON and the tree cursor.
template <class Value>
std::optional<std::string> next_string(BasicLuaCursor<Value>& cursor) {
  while (const auto* e = cursor.take()) {
    if (e->value->is_string()) return std::string(text_view(*e->value));
  }
  return std::nullopt;
}

std::optional<Json> next_look_choice(NodeCursor& cursor) {
  while (const auto* e = cursor.take()) {
    const SavedVarsNode& o = *e->value;
    const auto id = json_i64_field(o, "id");
    if (!id) continue;
    const SavedVarsNode* colour = json_member(o, "colour");
    // `colour` may be null here; it is dereferenced only after the check has accepted it.
    return Json{{"category", json_or_null(json_string_field(o, "category"))},
                {"choice", json_or_null(json_string_field(o, "choice"))},
                {"choice_id", json_or_null(json_i64_field(o, "choiceId"))},
                {"colour", is_lower_hex_colour(colour) ? Json(std::string(text_view(*colour))) : Json()},
                {"id", *id},
                {"name", json_or_null(json_string_field(o, "name"))}};
  }
  return std::nullopt;
}

std::optional<Json> next_transmog_slot(NodeCursor& cursor, std::set<std::int64_t>& taken) {
  while (const auto* e = cursor.take()) {
    const SavedVarsNode& o = *e->value;
    const auto slot = json_i64_field(o, "slot");
    // The insert has to come last, so that only slots in range enter `taken`; when it fails, the
    // slot was seen before. Entries with slots 5, 0, 5, 7 give 5 and then 7.
    if (!slot || *slot < 1 || *slot > kLastAppearanceSlot || !taken.insert(*slot).second) continue;
    const SavedVarsNode* hidden = json_member(o, "hidden");
    Json out = Json{{"slot", *slot}, {"hidden", hidden && hidden->is_boolean() && hidden->get<bool>()}};
    // A source of 0 is left out, but a visual of 0 is kept.
    if (const auto v = json_i64_field(o, "source"); v && *v > 0) out["source"] = *v;
    if (const auto v = json_i64_field(o, "visual"); v && *v >= 0) out["visual"] = *v;
    if (const auto v = json_i64_field(o, "baseSource"); v && *v > 0) out["base_source"] = *v;
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The item's own members are written first and `slot` is added to them.
void to_json(Json& out, const CharacterGear& item) {
  to_json(out, item.parsed);
  out["slot"] = item.slot;
}

void build_character_documents(const SavedVarsNode& db, const CharacterPolicy& policy,
                               std::int64_t site_revision, std::vector<DocumentItem>& out) {
  const SavedVarsNode* chars = json_member(db, "chars");
  if (!chars || !chars->is_object()) return;
  for (auto it = chars->begin(); it != chars->end(); ++it) {
    const std::string key(it.key());
    const CharChoice choice = policy(key);
    Json payload = character_payload(db, key, it.value(), choice.share);
    // The digest has to be taken before the next statement moves the payload away.
    std::string digest = document_digest_with_rev(kKindCharacter, site_revision, payload);
    out.push_back(DocumentItem{std::string(kKindCharacter), key, {key}, std::move(payload),
                               std::move(digest)});
  }
}

void build_character_documents(const Json& db, const CharacterPolicy& policy,
                               std::int64_t site_revision, std::vector<DocumentItem>& out) {
  // The temporary tree lives until the call returns, and the documents own their texts, so nothing
  // in `out` points into it.
  build_character_documents(SavedVarsTree(db).root(), policy, site_revision, out);
}

std::vector<CharacterGear> collect_gear_items(const SavedVarsNode* list) { return gear_items(list); }
std::optional<CharacterGear> next_gear_item(NodeCursor& cursor) { return next_gear(cursor); }
std::optional<std::string> next_string_value(LuaCursor& cursor) { return next_string(cursor); }
std::optional<std::string> next_string_value(NodeCursor& cursor) { return next_string(cursor); }
std::optional<Json> build_look_choices(NodeCursor& cursor) { return next_look_choice(cursor); }
std::optional<Json> build_transmog_slots(NodeCursor& cursor, std::set<std::int64_t>& taken) {
  return next_transmog_slot(cursor, taken);
}

}  // namespace kv
