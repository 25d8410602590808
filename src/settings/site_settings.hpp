#pragma once
// The site's per-character sharing choices and the character policy built on them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kv {

// What of a character is shown in plain form.
struct Share {
  bool gold = false;
  bool bags = false;
  bool bank = false;
  bool operator==(const Share&) const = default;

  static rec::Reader<Share> deserialize();
  static Result<Share> from_value(const Json& v);
};

struct CharChoice {
  Share share;
  bool private_ = true;  // the character's private section is sent, encrypted
  bool levelling = false;
  bool operator==(const CharChoice&) const = default;

  static rec::Reader<CharChoice> deserialize();
  static Result<CharChoice> from_value(const Json& v);
};

// One entry of the site's character list: a name and its choice, flattened into one object.
struct NamedChoice {
  std::string name;
  CharChoice choice;
  bool operator==(const NamedChoice&) const = default;

  static rec::Reader<NamedChoice> deserialize();
};

struct SiteApp {
  bool auto_update = false;
  bool operator==(const SiteApp&) const = default;

  static rec::Reader<SiteApp> deserialize();
  static Result<SiteApp> from_value(const Json& v);
};

struct SiteSettings {
  int64_t rev = 0;
  std::optional<std::string> updated_at;
  CharChoice defaults;
  std::vector<NamedChoice> characters;
  std::optional<SiteApp> app;
  bool operator==(const SiteSettings&) const = default;

  static rec::Reader<SiteSettings> deserialize();
  // The site's reply: an object or an array; null or any other type is refused.
  static Result<SiteSettings> from_value(const Json& v);
  CharChoice char_choice_for(std::string_view character) const;
};

// The answers of SiteSettings::char_choice_for for many names at once: each entry's key is made
// once, so asking about every entry of a long list costs no more than reading it.
class SiteChoiceLookup {
 public:
  explicit SiteChoiceLookup(const SiteSettings& site);
  CharChoice operator()(std::string_view character) const;

 private:
  std::unordered_map<std::string, CharChoice> first_by_key_;
  CharChoice defaults_;
};

// The fields of a character entry besides `name`, read from the same object.
rec::Field<NamedChoice> flattened_char_choice(std::string_view key);
// The site's whole `characters` list from a parsed value.
Result<std::vector<NamedChoice>> named_choices_from_value(const Json& v);

// The matching key of a name: text before the first "-", trimmed, lower-cased by Unicode rules.
std::string character_key(std::string_view character);

// From a character's name to its sharing choice; the document builders ask it per character.
using CharacterPolicy = std::function<CharChoice(std::string_view)>;
// What --parse-sv uses: nothing shared, private, no levelling, for every name.
CharacterPolicy constant_character_policy();

// Written forms: declared order for settings.json, sorted keys for the control page.
OrderedJson share_to_ordered(const Share& s);
OrderedJson site_settings_to_ordered(const SiteSettings& s);

}  // namespace kv
