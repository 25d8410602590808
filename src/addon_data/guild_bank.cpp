/*
 * Builds one document for each entry of `guildBank`: a JSON payload, its digest and the character
 * that last updated the bank. bank_payload reads the snapshot time first, because both log
 * builders count the ages of their lines back from it. It then gathers tabs, logs and the roster,
 * which sits in a separate table under the same guild key. Packed items and roster members are
 * read through a cursor, whose helper takes entries until one parses, so a malformed entry drops
 * out without ending the list. The JSON overloads wrap their value in a SavedVarsTree and run the
 * same node code.
 */
#include "addon_data/guild_bank.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "addon_data/digest.hpp"
#include "addon_data/field_values.hpp"
#include "addon_data/items.hpp"

namespace kv {
namespace {

constexpr std::int64_t kHoursPerYear = 8760;
constexpr std::int64_t kHoursPerMonth = 720;
constexpr std::int64_t kHoursPerDay = 24;
constexpr std::int64_t kSecondsPerHour = 3600;
// Name, rank index, rank, level and class; each '|' inside the rank adds one more field.
constexpr std::size_t kMinMemberFields = 5;

// Wide enough for every sum and product of a few 64-bit values below, so they are computed
// exactly and then held within the 64-bit range (or found outside it).
using Wide = __int128;
// The limits are held as Wide because std::clamp needs its value and both bounds to have one type.
constexpr Wide kWideMax = std::numeric_limits<std::int64_t>::max();
constexpr Wide kWideMin = std::numeric_limits<std::int64_t>::min();

// The snapshot time less the age; null when the time lies outside every representable one.
Json approx_time(std::int64_t updated_at, std::int64_t age_hours) {
  // Widening comes before the multiplication: an age at the 64-bit limit times 3600 would overflow
  // a 64-bit product. A snapshot at 1000000 with an age of 26 hours gives 1000000 - 93600 =
  // 906400.
  const Wide at = Wide{updated_at} - Wide{age_hours} * kSecondsPerHour;
  // The range is tested while the value is still wide, since the cast would otherwise change a
  // time that does not fit.
  return at < kWideMin || at > kWideMax ? Json() : format_utc_timestamp(static_cast<std::int64_t>(at));
}

// The line's age in hours and its approximate time, counted back from the snapshot time.
void put_age(Json& out, const SavedVarsNode& line, const std::optional<std::int64_t>& updated_at) {
  const auto hours = ago_hours(json_member(line, "ago"));
  out["age_hours"] = json_or_null(hours);
  // Both the snapshot time and the age are needed; with either one absent the key is still
  // written, as null.
  out["approx_at"] = updated_at && hours ? approx_time(*updated_at, *hours) : Json();
}

Json tab_object(const NodeEntry& entry) {
  const SavedVarsNode& tab = *entry.value;
  Json items = Json::array();
  // The cursor refers to this vector and its entries point into the tab, so both must outlive the
  // walk.
  const NodeEntries list = lua_list_entries(json_member(tab, "items"));
  NodeCursor cursor{list};
  while (auto item = next_packed_item(cursor)) items.push_back(std::move(*item));
  const SavedVarsNode* icon = json_member(tab, "icon");
  // The tab number is the entry's Lua index and not its position, so a list holding only indexes 1
  // and 3 keeps those numbers.
  return Json{{"tab", entry.index},
              {"name", text_or_null(tab, "name")},
              {"icon", icon ? to_json(*icon) : Json()},
              {"at", json_timestamp_field(tab, "at")},
              {"by", text_or_null(tab, "by")},
              {"items", std::move(items)}};
}

Json item_log_object(const SavedVarsNode& line, const std::optional<std::int64_t>& updated_at) {
  Json out = Json{{"tab", integer_or_null(line, "tab")},
                  {"kind", text_or_null(line, "kind")},
                  {"who", text_or_null(line, "who")},
                  {"count", integer_or_null(line, "n")},
                  {"tab1", integer_or_null(line, "tab1")},
                  {"tab2", integer_or_null(line, "tab2")}};
  put_age(out, line, updated_at);
  // The two item keys are added only for a line with a non-empty item text; other lines lack them
  // instead of holding null. A parsed enchant is not written separately, but it remains within the
  // whole text under `item`.
  if (const auto istr = json_string_field(line, "istr")) {
    const ParsedItem parsed = parse_item_text(*istr);
    out["item"] = parsed.item;
    out["item_id"] = parsed.item_id;
  }
  return out;
}

Json money_log_object(const SavedVarsNode& line, const std::optional<std::int64_t>& updated_at) {
  Json out = Json{{"kind", text_or_null(line, "kind")},
                  {"who", text_or_null(line, "who")},
                  {"amount", integer_or_null(line, "amount")}};
  put_age(out, line, updated_at);
  return out;
}

// The guild's roster entry, or null when `guildRoster` holds none for the key.
Json roster_object(const SavedVarsNode& db, std::string_view guild_key) {
  const SavedVarsNode* rosters = json_member(db, "guildRoster");
  const SavedVarsNode* entry = rosters ? json_member(*rosters, guild_key) : nullptr;
  // A missing roster gives null, whereas an entry that is no table still gives an object, with a
  // null `at` and no members.
  if (!entry) return nullptr;
  Json members = Json::array();
  const NodeEntries list = lua_list_entries(json_member(*entry, "members"));
  NodeCursor cursor{list};
  while (auto member = split_pipe_record(cursor)) members.push_back(std::move(*member));
  return Json{{"at", json_timestamp_field(*entry, "at")},
              {"by", text_or_null(*entry, "by")},
              {"members", std::move(members)}};
}

Json bank_payload(const SavedVarsNode& db, const std::string& guild_key, const SavedVarsNode& entry) {
  // Kept as a number for the age arithmetic and formatted only in the payload. Without it the ages
  // in the logs remain, but their approximate times are null.
  const auto updated_at = json_i64_field(entry, "updatedAt");
  Json tabs = Json::array();
  for (const NodeEntry& e : lua_list_entries(json_member(entry, "tabs"))) tabs.push_back(tab_object(e));
  Json log = Json::array();
  // Each entry gives one log line whatever its type, so the log keeps its order and length.
  for (const NodeEntry& e : lua_list_entries(json_member(entry, "log")))
    log.push_back(item_log_object(*e.value, updated_at));
  Json money_log = Json::array();
  for (const NodeEntry& e : lua_list_entries(json_member(entry, "moneyLog")))
    money_log.push_back(money_log_object(*e.value, updated_at));
  return Json{{"guild_key", guild_key},
              {"guild", text_or_null(entry, "guild")},
              {"realm", text_or_null(entry, "realm")},
              {"money", integer_or_null(entry, "money")},
              {"num_tabs", integer_or_null(entry, "numTabs")},
              {"updated_at", updated_at ? format_utc_timestamp(*updated_at) : Json()},
              {"server_updated_at", integer_or_null(entry, "serverUpdatedAt")},
              {"updated_by", text_or_null(entry, "updatedBy")},
              {"tabs", std::move(tabs)},
              {"log", std::move(log)},
              {"money_log", std::move(money_log)},
              {"roster", roster_object(db, guild_key)}};
}

// The whole field must be a decimal: "60" gives 60, while "60a", " 60" and an empty field give
// null. The member is kept either way.
Json strict_integer_or_null(std::string_view field) { return json_or_null(parse_signed_decimal(field)); }

template <class Value>
std::optional<Json> next_member_record(BasicLuaCursor<Value>& cursor) {
  while (const auto* e = cursor.take()) {
    if (!e->value->is_string()) continue;
    const std::string_view text = text_view(*e->value);
    std::vector<std::string_view> fields;
    // Empty fields are kept, so "a||b" gives three. After the last bar the length is npos, which
    // makes substr take the rest of the text.
    for (std::size_t start = 0;;) {
      const std::size_t bar = text.find('|', start);
      fields.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    // This check must precede the indexing from the end: with at least 5 fields, n - 3 is never
    // below 2, so the rank's end cannot fall before its start.
    if (fields.size() < kMinMemberFields) continue;
    const std::size_t n = fields.size();
    // The rank runs from the third field to the one before the level; its own bars stay.
    const char* rank_begin = fields[2].data();
    // The fields are views into one text, so the span between two of them includes the bars.
    // "Ann|3|Old|Guard|60|MAGE" has n = 6: the rank runs from field 2 to field 3 as "Old|Guard",
    // the level is field 4 and the class field 5. With n = 5 both ends come from field 2.
    const char* rank_end = fields[n - 3].data() + fields[n - 3].size();
    return Json{{"name", std::string(fields[0])},
                {"rank_index", strict_integer_or_null(fields[1])},
                {"rank", std::string(rank_begin, rank_end)},
                {"level", strict_integer_or_null(fields[n - 2])},
                {"class", std::string(fields[n - 1])}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ago_hours(const Json* ago) {
  if (!ago) return std::nullopt;
  // The temporary tree lives until the end of this full expression, and the result is a plain
  // number that does not point into it.
  return ago_hours(&SavedVarsTree(*ago).root());
}

std::optional<std::int64_t> ago_hours(const SavedVarsNode* ago) {
  if (!ago || ago->is_null()) return std::nullopt;
  const auto part = [&](std::string_view name, std::int64_t hours_per_unit) {
    // A part that is missing or no number counts as 0, and a fraction is cut before it is
    // multiplied, so 1.9 days count as 24 hours.
    return Wide{json_i64_field(*ago, name).value_or(0)} * hours_per_unit;
  };
  // One month, 2 days and 3 hours give 720 + 48 + 3 = 771. Even four parts at the 64-bit limit fit
  // the wide sum, so clamping once at the end is enough.
  const Wide hours = part("y", kHoursPerYear) + part("mo", kHoursPerMonth) +
                     part("d", kHoursPerDay) + part("h", 1);
  return static_cast<std::int64_t>(std::clamp(hours, kWideMin, kWideMax));
}

std::optional<Json> split_pipe_record(LuaCursor& cursor) { return next_member_record(cursor); }
std::optional<Json> split_pipe_record(NodeCursor& cursor) { return next_member_record(cursor); }

std::vector<DocumentItem> build_guild_bank_documents(const SavedVarsNode& db) {
  std::vector<DocumentItem> out;
  const SavedVarsNode* banks = json_member(db, "guildBank");
  if (!banks || !banks->is_object()) return out;
  for (auto it = banks->begin(); it != banks->end(); ++it) {
    const std::string guild_key(it.key());
    // The entry's type is not checked: one that is no table still yields a document, with empty
    // lists and whatever roster its key finds.
    Json payload = bank_payload(db, guild_key, it.value());
    std::vector<std::string> characters;
    // Only the last updater is linked to the document; without that name the list stays empty.
    if (auto by = json_string_field(it.value(), "updatedBy")) characters.push_back(std::move(*by));
    // The digest has to be taken before the payload is moved into the document below.
    std::string digest = document_digest(kKindGuildBank, payload);
    out.push_back(DocumentItem{std::string(kKindGuildBank), guild_key, std::move(characters),
                               std::move(payload), std::move(digest)});
  }
  return out;
}

std::vector<DocumentItem> build_guild_bank_documents(const Json& db) {
  return build_guild_bank_documents(SavedVarsTree(db).root());
}

}  // namespace kv
