/*
 * Copies a character's record field by field into a JSON object through readers that give a value
 * or nothing, with nothing stored as null. The Json overload wraps its argument in a tree and runs
 * the same code, so the two forms cannot drift apart.
 */
#include "addon_data/private_section.hpp"

#include <cmath>

#include "addon_data/fields.hpp"
#include "addon_data/items.hpp"

namespace kv {
namespace {

Json mail_object(const SavedVarsNode& mail) {
  Json out = Json::object();
  out["from"] = json_or_null(json_string_field(mail, "from"));
  out["subject"] = json_or_null(json_string_field(mail, "subject"));
  out["money"] = json_or_null(json_i64_field(mail, "money"));
  out["cod"] = json_or_null(json_i64_field(mail, "cod"));
  // JSON cannot write infinity or NaN, so such a value becomes null, the same as a missing one.
  const auto days = json_f64_field(mail, "daysLeft");
  out["days_left"] = days && std::isfinite(*days) ? Json(*days) : Json();
  Json items = Json::array();
  const NodeEntries entries = lua_list_entries(json_member(mail, "items"));
  NodeCursor cursor{entries};
  while (auto item = next_counted_item(cursor)) items.push_back(*item);
  out["items"] = std::move(items);
  return out;
}

}  // namespace

Json build_private_section(std::string_view char_key, const SavedVarsNode& record) {
  Json out = Json::object();
  out["v"] = 1;
  out["char_key"] = std::string(char_key);
  out["money"] = json_or_null(json_i64_field(record, "money"));
  out["money_at"] = json_timestamp_field(record, "moneyAt");
  out["bags"] = containers_or_null(json_member(record, "bags"));
  out["bank"] = containers_or_null(json_member(record, "bank"));

  // Without a mail table both lookups are skipped: `at` is null and `mails` is an empty list.
  const SavedVarsNode* mail = json_member(record, "mail");
  Json mails = Json::array();
  for (const NodeEntry& entry : lua_list_entries(mail ? json_member(*mail, "mails") : nullptr))
    mails.push_back(mail_object(*entry.value));
  out["mail"] = Json{{"at", mail ? json_timestamp_field(*mail, "at") : Json()},
                     {"mails", std::move(mails)}};
  return out;
}

Json build_private_section(std::string_view char_key, const Json& record) {
  // The temporary tree lives until the end of this statement, so the root stays valid for the
  // whole call.
  return build_private_section(char_key, SavedVarsTree(record).root());
}

}  // namespace kv
