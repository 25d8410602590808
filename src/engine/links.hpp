#pragma once
// korvane:// links from the site: pairing this computer, updating, sending talent plans, applying
// the site settings; any other action opens the control page. Reading a link is separate from
// acting on it, so the reading can be checked on its own.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "settings/settings.hpp"

namespace kv {

struct PairLink {
  std::string key;  // exactly as the link gave it
  bool operator==(const PairLink&) const = default;
};
struct UpdateLink {
  std::string manifest_url;
  std::optional<std::string> addon;  // a companion addon's exact name
  bool addons_only = false;
  bool operator==(const UpdateLink&) const = default;
};
struct TalentsLink {
  bool operator==(const TalentsLink&) const = default;
};
struct SettingsLink {
  bool operator==(const SettingsLink&) const = default;
};
struct OpenPageLink {
  bool operator==(const OpenPageLink&) const = default;
};
using LinkAction = std::variant<PairLink, UpdateLink, TalentsLink, SettingsLink, OpenPageLink>;

// The link's action and its parameters, read with the settings' api_base; the error is the reason
// the link is ignored ("ignored link: {}").
Result<LinkAction> read_link(std::string_view link, const Settings& settings);

struct LinkQuestion {
  std::string text;
  bool default_answer = false;
};
// The question before pairing with `new_name`'s account; its default is always No.
LinkQuestion pairing_question_text(std::string_view new_name, const std::optional<std::string>& old_name,
                                   bool key_stored);
// The closing message of pairing.
std::string paired_message_text(std::string_view name, bool auto_updates);

}  // namespace kv
