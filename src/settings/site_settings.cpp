/*
 * Reads the site's settings from JSON, answers which choice applies to a given character, and
 * writes the settings back in a fixed key order. Small record readers are nested into larger ones,
 * up to SiteSettings, and from_value runs one of them over a parsed value. Answers come by two
 * routes that must agree: SiteSettings::char_choice_for walks the list at each call, while
 * SiteChoiceLookup builds a map once for many questions.
 */
#include "settings/site_settings.hpp"

#include "core/text.hpp"

namespace kv {

namespace {

// Value readers on the site's reply: the top level must be an object or an array.
template <class T>
Result<T> from_top_value(const Json& v, const rec::Reader<T>& reader) {
  return rec::read_value(v, reader);
}

}  // namespace

rec::Reader<Share> Share::deserialize() {
  // A function-local static is built once, at the first call, even when several threads arrive
  // together.
  static const auto reader = rec::record_reader(rec::Record<Share>{
      "Share",
      {rec::field("gold", &Share::gold, rec::Reader<bool>(rec::read_bool)),
       rec::field("bags", &Share::bags, rec::Reader<bool>(rec::read_bool)),
       rec::field("bank", &Share::bank, rec::Reader<bool>(rec::read_bool))}});
  return reader;
}

rec::Reader<CharChoice> CharChoice::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<CharChoice>{
      "CharChoice",
      {rec::field("share", &CharChoice::share, Share::deserialize()),
       rec::field("private", &CharChoice::private_, rec::Reader<bool>(rec::read_bool)),
       rec::field("levelling", &CharChoice::levelling, rec::Reader<bool>(rec::read_bool))}});
  return reader;
}

// NamedChoice holds its choice as a nested object, but in JSON the three fields stand beside
// "name". Each field made here reads its value with the member's own reader and stores it through
// the member pointer into `choice`.
rec::Field<NamedChoice> flattened_char_choice(std::string_view key) {
  auto into = [](auto member, rec::Reader<std::remove_cvref_t<decltype(CharChoice{}.*member)>> reader) {
    return [member, reader](const rec::Node& n, const rec::Ctx& c, NamedChoice& out) -> Outcome {
      auto r = reader(n, c);
      // The member is assigned only after a good read, so a failed one leaves it as it was.
      if (!r) return fail(std::move(r.error()));
      out.choice.*member = std::move(*r);
      return {};
    };
  };
  if (key == "share") return {"share", false, into(&CharChoice::share, Share::deserialize())};
  if (key == "private") return {"private", false, into(&CharChoice::private_, rec::Reader<bool>(rec::read_bool))};
  // Every other key ends up here, so a new choice field needs its own line above.
  return {"levelling", false, into(&CharChoice::levelling, rec::Reader<bool>(rec::read_bool))};
}

rec::Reader<NamedChoice> NamedChoice::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<NamedChoice>{
      "NamedChoice",
      {rec::required("name", &NamedChoice::name, rec::Reader<std::string>(rec::read_string)),
       flattened_char_choice("share"), flattened_char_choice("private"), flattened_char_choice("levelling")},
      /*array_form=*/false});
  return reader;
}

rec::Reader<SiteApp> SiteApp::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<SiteApp>{
      "SiteApp", {rec::field("auto_update", &SiteApp::auto_update, rec::Reader<bool>(rec::read_bool))}});
  return reader;
}

rec::Reader<SiteSettings> SiteSettings::deserialize() {
  static const auto reader = rec::record_reader(rec::Record<SiteSettings>{
      "SiteSettings",
      {rec::field("rev", &SiteSettings::rev, rec::Reader<int64_t>(rec::read_i64)),
       rec::field("updated_at", &SiteSettings::updated_at, rec::optional<std::string>(rec::read_string)),
       rec::field("defaults", &SiteSettings::defaults, CharChoice::deserialize()),
       rec::field("characters", &SiteSettings::characters, rec::list(NamedChoice::deserialize())),
       rec::field("app", &SiteSettings::app, rec::optional(SiteApp::deserialize()))}});
  return reader;
}

Result<Share> Share::from_value(const Json& v) { return from_top_value(v, deserialize()); }
Result<CharChoice> CharChoice::from_value(const Json& v) { return from_top_value(v, deserialize()); }
Result<SiteApp> SiteApp::from_value(const Json& v) { return from_top_value(v, deserialize()); }
Result<SiteSettings> SiteSettings::from_value(const Json& v) { return from_top_value(v, deserialize()); }

Result<std::vector<NamedChoice>> named_choices_from_value(const Json& v) {
  return rec::read_value(v, rec::list(NamedChoice::deserialize()));
}

std::string character_key(std::string_view character) {
  // Without a dash, `dash` is npos and substr takes the whole text. "Anna-Some Realm" and " ANNA "
  // both give "anna".
  const auto dash = character.find('-');
  return unicode_lower(unicode_trim(character.substr(0, dash)));
}

CharChoice SiteSettings::char_choice_for(std::string_view character) const {
  const std::string key = character_key(character);
  // The first match wins when two entries share a key. Entry names are trimmed and lower-cased but
  // not cut at a dash.
  for (const NamedChoice& entry : characters)
    if (unicode_lower(unicode_trim(entry.name)) == key) return entry.choice;
  return defaults;
}

// The keys must be made just as char_choice_for makes them, or the two would answer differently
// for the same character.
SiteChoiceLookup::SiteChoiceLookup(const SiteSettings& site) : defaults_(site.defaults) {
  // try_emplace keeps the first entry of a key, as the walk in char_choice_for does.
  for (const NamedChoice& entry : site.characters)
    first_by_key_.try_emplace(unicode_lower(unicode_trim(entry.name)), entry.choice);
}

CharChoice SiteChoiceLookup::operator()(std::string_view character) const {
  const auto it = first_by_key_.find(character_key(character));
  return it == first_by_key_.end() ? defaults_ : it->second;
}

CharacterPolicy constant_character_policy() {
  // The character is not looked at: each answer is a new CharChoice with its initial values.
  return [](std::string_view) { return CharChoice{}; };
}

OrderedJson share_to_ordered(const Share& s) {
  OrderedJson o = OrderedJson::object();
  o["gold"] = s.gold;
  o["bags"] = s.bags;
  o["bank"] = s.bank;
  return o;
}

namespace {

// Takes the object by value so that a caller can put keys in first: a character's entry arrives
// with "name" and leaves with name, share, private and levelling, in that order.
OrderedJson choice_fields(OrderedJson o, const CharChoice& c) {
  o["share"] = share_to_ordered(c.share);
  o["private"] = c.private_;
  o["levelling"] = c.levelling;
  return o;
}

}  // namespace

OrderedJson site_settings_to_ordered(const SiteSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["rev"] = s.rev;
  o["updated_at"] = s.updated_at ? OrderedJson(*s.updated_at) : OrderedJson(nullptr);
  o["defaults"] = choice_fields(OrderedJson::object(), s.defaults);
  OrderedJson chars = OrderedJson::array();
  for (const NamedChoice& e : s.characters) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = e.name;
    chars.push_back(choice_fields(std::move(entry), e.choice));
  }
  o["characters"] = std::move(chars);
  // Without app settings the key is left out, not written as null the way `updated_at` is.
  if (s.app) {
    OrderedJson app = OrderedJson::object();
    app["auto_update"] = s.app->auto_update;
    o["app"] = std::move(app);
  }
  return o;
}

}  // namespace kv
