// The character policy and the site-settings readers on a parsed reply.
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/expected.hpp"

namespace kv {
namespace {

// Entries keep the order they are given in and nothing is merged, so two spellings of one name can
// both be listed, which the first-match cases need. The defaults stay as SiteSettings constructs
// them until a test sets them.
SiteSettings site_with(std::vector<std::pair<std::string, CharChoice>> entries) {
  SiteSettings s;
  for (auto& [name, choice] : entries) s.characters.push_back(NamedChoice{name, choice});
  return s;
}

// With no site settings there is nothing to match a name against, so even the empty name gets the
// local share. The constant policy takes no settings and answers CharChoice{}.
TEST(CharacterPolicy, WithoutSiteSettingsTheLocalShareApplies) {
  Settings s = Settings::defaults();
  s.share = Share{true, false, false};
  for (const char* name : {"Mira-Stonehold", "anyone", ""})
    EXPECT_EQ(s.char_choice_for(name), (CharChoice{Share{true, false, false}, true, false})) << name;
  EXPECT_EQ(settings_character_policy(s)("x"), (CharChoice{Share{true, false, false}, true, false}));
  EXPECT_EQ(constant_character_policy()("Mira"), CharChoice{});
}

TEST(CharacterPolicy, SiteEntriesMatchByUnicodeRules) {
  const CharChoice first{Share{true, true, true}, false, true};
  const CharChoice second{Share{false, true, false}, true, true};
  // Trimming and lower-casing turn " mira" and "MIRA" into one key, so the earlier entry answers
  // for both; their choices differ to show which was used. The last entry counts as blank although
  // it holds more than an ASCII space.
  SiteSettings site = site_with({{" mira", first},
                                 {"MIRA", second},
                                 {"Mira-Stonehold", second},
                                 {"\xC3\x89LAN", first},
                                 {" \xE3\x80\x80", second}});
  // Differs from both entries' choices and from CharChoice{}, so a miss can't pass for a match or
  // for defaults that were never set.
  site.defaults = CharChoice{Share{}, false, false};
  struct Case {
    const char* character;
    CharChoice want;
  } cases[] = {
      {"Mira-Stonehold", first},    // the realm is cut off the character, never off the entry
      {"Mira-X", first},            // the first matching entry wins
      {"MIRA", first},
      {"\xC3\xA9lan-Stonehold", first},  // non-ASCII letters are lower-cased
      {"-Stonehold", second},       // an empty key matches only a blank entry
      {"Nobody", site.defaults},
  };
  Settings s = Settings::defaults();
  s.site = site;
  // The site, the settings that hold it and this prebuilt lookup must give the same answer for
  // each name below.
  const SiteChoiceLookup lookup(site);
  for (const auto& c : cases) {
    EXPECT_EQ(site.char_choice_for(c.character), c.want) << c.character;
    EXPECT_EQ(s.char_choice_for(c.character), c.want) << c.character;
    EXPECT_EQ(lookup(c.character), c.want) << c.character;
  }
  // The character is cut to "mira" while the entry stays "mira-stonehold", so nothing matches and
  // the untouched defaults answer.
  EXPECT_EQ(site_with({{"Mira-Stonehold", first}}).char_choice_for("Mira-Stonehold"), CharChoice{});
  EXPECT_EQ(SiteChoiceLookup(site_with({{"Mira-Stonehold", first}}))("Mira-Stonehold"), CharChoice{});
}

TEST(SiteSettingsReaders, ValueForms) {
  auto site = rec::read_value(Json::parse(R"({"characters": [{"name": "Mira"}], "app": {}, "updated_at": "t"})"),
                              SiteSettings::deserialize());
  ASSERT_TRUE(site) << site.error();
  ASSERT_EQ(site->characters.size(), 1u);
  EXPECT_EQ(site->characters[0], (NamedChoice{"Mira", CharChoice{}}));
  EXPECT_EQ(site->app, SiteApp{});
  EXPECT_EQ(site->updated_at, "t");
  EXPECT_EQ(site->defaults, CharChoice{});

  // A null app means no app block at all, whereas the empty object above gave a SiteApp with its
  // defaults.
  const auto no_app = rec::read_value(Json::parse(R"({"app": null})"), SiteSettings::deserialize());
  ASSERT_TRUE(no_app) << no_app.error();
  EXPECT_EQ(no_app->app, std::nullopt);
  // Arrays are read by position and may stop early: [true] sets the first flag and leaves the
  // other two false.
  const auto short_share = CharChoice::from_value(Json::parse(R"({"share": [true]})"));
  ASSERT_TRUE(short_share) << short_share.error();
  EXPECT_EQ(short_share->share, (Share{true, false, false}));
  ASSERT_SUCCEEDS_WITH(CharChoice::from_value(Json::parse(R"([[false, true], false])")),
                       (CharChoice{Share{false, true, false}, false, false}));
  const auto app = SiteApp::from_value(Json::parse(R"([true])"));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->auto_update, true);

  // The three fields of CharChoice make a fourth array element an error, while the empty share
  // inside the same value is accepted.
  struct Bad {
    std::string json;
    std::string error;
  } bad[] = {
      {"null", "invalid type: null, expected struct CharChoice"},
      {R"({"private": null})", "invalid type: null, expected a boolean"},
      {R"({"share": {"gold": 1}})", "invalid type: integer `1`, expected a boolean"},
      {"[[], true, false, 1]", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct CharChoice"},
  };
  for (const auto& b : bad) {
    auto r = CharChoice::from_value(Json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
  ASSERT_FAILS_WITH(named_choices_from_value(Json::parse(R"([{"share": {}}])")), "missing field `name`");
  // NamedChoice has no positional form, unlike CharChoice, and a lone object isn't taken as a list
  // of one.
  ASSERT_FAILS_WITH(named_choices_from_value(Json::parse(R"([["Mira"]])")),
                    "invalid type: sequence, expected struct NamedChoice");
  ASSERT_FAILS_WITH(named_choices_from_value(Json::parse(R"({"name": "Mira"})")),
                    "invalid type: map, expected a sequence");
  // A number written with a fraction stays a floating point value, so 1.0 is refused for an
  // integer field.
  ASSERT_FAILS_WITH(rec::read_value(Json::parse(R"({"rev": 1.0})"), SiteSettings::deserialize()),
                    "invalid type: floating point `1.0`, expected i64");
}

}  // namespace
}  // namespace kv
