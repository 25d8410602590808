/*
 * Asks the service who owns an upload key and turns the answer into a WhoAmI, its ordered JSON
 * form and short texts. A reply passes through ApiClient::call and the lenient from_reply, while
 * deserialize offers a record reader over the same six fields. refresh_whoami sits on top and
 * decides what each outcome does to the account the caller holds.
 */
#include "api/whoami.hpp"

#include <fmt/core.h>

#include "core/constants.hpp"
#include "settings/log.hpp"

namespace kv {

// The reader is built on the first call and shared by later ones.
rec::Reader<WhoAmI> WhoAmI::deserialize() {
  using namespace rec;
  static const auto reader = record_reader(Record<WhoAmI>{
      "WhoAmI",
      {
          required("discord_id", &WhoAmI::discord_id, Reader<std::string>(read_string)),
          required("name", &WhoAmI::name, Reader<std::string>(read_string)),
          field("officer", &WhoAmI::officer, Reader<bool>(read_bool)),
          field("member", &WhoAmI::member, Reader<bool>(read_bool)),
          field("profile_url", &WhoAmI::profile_url, optional(Reader<std::string>(read_string))),
          field("key_id", &WhoAmI::key_id, optional(Reader<std::string>(read_string))),
      }});
  return reader;
}

// Never fails: a member of the wrong type counts as absent. {"name": 5, "officer": 1} gives an
// empty name and officer false, and a body that is no object gives the defaults.
WhoAmI WhoAmI::from_reply(const Json& body) {
  WhoAmI w;
  if (!body.is_object()) return w;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  w.discord_id = text("discord_id").value_or("");
  w.name = text("name").value_or("");
  w.officer = flag("officer");
  w.member = flag("member");
  w.profile_url = text("profile_url");
  w.key_id = text("key_id");
  return w;
}

std::optional<std::string> WhoAmI::into_profile_url(std::optional<WhoAmI> who) {
  if (!who) return std::nullopt;
  return std::move(who->profile_url);
}

OrderedJson whoami_to_ordered(const WhoAmI& w) {
  OrderedJson o = OrderedJson::object();
  o["discord_id"] = w.discord_id;
  o["name"] = w.name;
  o["officer"] = w.officer;
  o["member"] = w.member;
  // An absent optional is written as null, so the key is present either way.
  o["profile_url"] = w.profile_url ? OrderedJson(*w.profile_url) : OrderedJson(nullptr);
  o["key_id"] = w.key_id ? OrderedJson(*w.key_id) : OrderedJson(nullptr);
  return o;
}

// Officer is tested first, so someone with both flags reads as "officer".
std::string whoami_role_text(const WhoAmI& w) {
  if (w.officer) return "officer";
  if (w.member) return "member";
  return "not a member yet";
}

ApiResult<WhoAmI> ApiClient::whoami(std::string_view upload_key) const {
  auto r = call("/api/upload/whoami", upload_key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status != 200) return std::unexpected(ApiError::from_status(r->status, r->body));
  return WhoAmI::from_reply(r->body);
}

std::string key_refused_text(std::string_view message) {
  return fmt::format("Your upload key was refused ({}). Pair again from {}/me/app.", message, kServiceHost);
}

WhoamiRefresh refresh_whoami(const ApiClient& api, const std::optional<std::string>& upload_key,
                             std::optional<WhoAmI>& stored) {
  WhoamiRefresh out;
  // Without a key there is nothing to ask: the account is forgotten and no request goes out.
  if (!upload_key) {
    stored.reset();
    return out;
  }
  auto answer = api.whoami(*upload_key);
  if (answer) {
    stored = std::move(*answer);
    out.state_changed = true;
    return out;
  }
  // A refusal leaves `stored` as it was and hands the caller the text to show.
  if (answer.error().kind == ApiError::Kind::Unauthorized) {
    out.refusal = key_refused_text(answer.error().text);
    return out;
  }
  // Other failures say nothing about the key, so the known account stays and the error is only
  // logged.
  log_line(kInfo, fmt::format("whoami: {}", answer.error().display()));
  return out;
}

}  // namespace kv
