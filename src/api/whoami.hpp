#pragma once
// The service's answer about the paired user, its stored form in state.json, and its refresh.
#include <optional>
#include <string>

#include "api/client.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kv {

struct WhoAmI {
  std::string discord_id;
  std::string name;
  bool officer = false;
  bool member = false;
  std::optional<std::string> profile_url;
  // The upload key's id on the site (not the private key's id).
  std::optional<std::string> key_id;
  bool operator==(const WhoAmI&) const = default;

  // The stored form: `discord_id` and `name` required, the flags false and the texts none when
  // missing, null allowed for the two optional texts.
  static rec::Reader<WhoAmI> deserialize();
  // A whoami reply's body, member by member; never fails (a member of another type is absent).
  static WhoAmI from_reply(const Json& body);
  WhoAmI clone() const { return *this; }
  // The profile link alone; none without an answer or when the answer has no link.
  static std::optional<std::string> into_profile_url(std::optional<WhoAmI> who);
};

// The stored form, all six keys in declared order.
OrderedJson whoami_to_ordered(const WhoAmI& w);
// "officer", "member" or "not a member yet".
std::string whoami_role_text(const WhoAmI& w);

// What the engine does with the outcome of refresh_whoami.
struct WhoamiRefresh {
  // The state's whoami was replaced and must be saved.
  bool state_changed = false;
  // The key was refused: the text to show as the last error (the state's whoami is kept).
  std::optional<std::string> refusal;
};

// Without an upload key the stored answer is forgotten (not counted as a change); with one the
// service is asked and its answer kept. Other failures are logged at INFO and change nothing.
WhoamiRefresh refresh_whoami(const ApiClient& api, const std::optional<std::string>& upload_key,
                             std::optional<WhoAmI>& stored);

// "Your upload key was refused ({}). Pair again from {host}/me/app."
std::string key_refused_text(std::string_view message);

}  // namespace kv
