// Reading the release manifest: the envelope from the file's text (errors with positions), the
// payload from its parsed value (errors without).
#include <gtest/gtest.h>

#include "core/record.hpp"
#include "release/manifest.hpp"
#include "support/expected.hpp"

namespace kv {
namespace {

std::string envelope_result(std::string_view text) {
  auto r = parse_signed_manifest(text);
  if (!r) return r.error();
  return "ok " + r->payload + "|" + r->signature + "|" + r->key_id;
}

TEST(ManifestEnvelope, ReadingCases) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"({"payload":"p","signature":"s","key_id":"k"})", "ok p|s|k"},
      // Keys in any order; a key that names no field is skipped, even when repeated.
      {R"({"comment":1,"key_id":"k","comment":[{}],"signature":"s","payload":"p"})", "ok p|s|k"},
      // The array form, by position.
      {R"(["p","s","k"])", "ok p|s|k"},
      // White space around the value, and JSON escapes decoded in the payload.
      {" \t\r\n{\"payload\":\"a\\\"b\\u00e9\",\"signature\":\"s\",\"key_id\":\"\"} \n\n", "ok a\"b\xC3\xA9|s|"},
      {R"({"payload":"a","signature":"s","payload":"b","key_id":"k"})",
       "duplicate field `payload` at line 1 column 40"},
      {"{\n  \"payload\": \"p\",\n  \"signature\": \"s\"\n}", "missing field `key_id` at line 4 column 1"},
      {R"({"key_id":"k"})", "missing field `payload` at line 1 column 14"},
      {R"({"payload":"p","signature":"s","key_id":"k"} {})", "trailing characters at line 1 column 46"},
      {R"(["p","s","k","extra"])", "trailing characters at line 1 column 14"},
      {R"(["p","s"])", "invalid length 2, expected struct SignedManifest with 3 elements at line 1 column 9"},
      {R"("p")", "invalid type: string \"p\", expected struct SignedManifest at line 1 column 3"},
      {"null", "invalid type: null, expected struct SignedManifest at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct SignedManifest at line 1 column 1"},
      {"{\"payload\":{\"schema\":1},\n\"signature\":\"s\",\"key_id\":\"k\"}",
       "invalid type: map, expected a string at line 1 column 11"},
      {"{\"payload\":\"p\",\n\"signature\":\"s\",\n\"key_id\":5}",
       "invalid type: integer `5`, expected a string at line 3 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"payload":"p","signature":"s",)", "EOF while parsing an object at line 1 column 31"},
      {"{\"payload\":\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"payload\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_result(c.text), c.result) << c.text;
}

// The payload is read as the verifier reads it: any JSON text into a value, then the records.
Result<Manifest> payload(std::string_view text) {
  auto value = rec::read_text(text, rec::Reader<Json>(rec::read_any));
  if (!value) return fail("not JSON: " + value.error());
  return manifest_from_value(*value);
}

std::string payload_error(std::string_view text) {
  auto r = payload(text);
  return r ? std::string("ok") : r.error();
}

constexpr std::string_view kHead = R"("schema":1,"sequence":12,"issued_at":"2025-03-01")";

std::string with_head(std::string_view rest) { return "{" + std::string(kHead) + std::string(rest) + "}"; }

TEST(ManifestPayload, ErrorCases) {
  const std::string addon = R"("name":"VI-Divav","version":"0.5.0","flavors":["forever"],"sha256":"x")";
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct Manifest"},
      {"[1,12,\"t\",null,[],null,\"extra\"]", "invalid length 7, expected fewer elements in array"},
      {R"({"schema":1})", "missing field `sequence`"},
      {R"({"sequence":1,"issued_at":"t"})", "missing field `schema`"},
      {R"({"schema":4294967296,"sequence":1,"issued_at":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":-1,"sequence":1,"issued_at":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema":1.0,"sequence":1,"issued_at":"t"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema":1,"sequence":18446744073709551616,"issued_at":"t"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"schema":1,"sequence":1e3,"issued_at":"t"})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"schema":1,"sequence":"12","issued_at":"t"})", "invalid type: string \"12\", expected u64"},
      {R"({"schema":1,"sequence":1,"issued_at":null})", "invalid type: null, expected a string"},
      {with_head(R"(,"addons":null)"), "invalid type: null, expected a sequence"},
      {with_head(R"(,"addons":{})"), "invalid type: map, expected a sequence"},
      {with_head(R"(,"app":"1.4.2")"), "invalid type: string \"1.4.2\", expected struct AppRelease"},
      {with_head(R"(,"app":{"version":1})"), "invalid type: integer `1`, expected a string"},
      {with_head(R"(,"app":{"packages":[]})"), "invalid type: sequence, expected a map"},
      {with_head(R"(,"app":["1","n",{},"extra"])"), "invalid length 4, expected fewer elements in array"},
      {with_head(R"(,"app":{"packages":{"macos-universal":{"url":"u","sha256":"x"}}})"), "missing field `size`"},
      {with_head(R"(,"app":{"packages":{"macos-universal":{"url":"u","sha256":"x","size":43420.0}}})"),
       "invalid type: floating point `43420.0`, expected u64"},
      {with_head(R"(,"app":{"packages":{"macos-universal":{"url":"u","sha256":"x","size":-1}}})"),
       "invalid value: integer `-1`, expected u64"},
      {with_head(R"(,"app":{"packages":{"macos-universal":["u"]}})"),
       "invalid length 1, expected struct Package with 3 elements"},
      {with_head(R"(,"addons":[["VI-Divav","0.5.0",["forever"]]])"),
       "invalid length 5, expected struct AddonSpec with 9 elements"},
      {with_head(R"(,"addons":[["VI-Divav","0.5.0",["forever"],null,null,"x",1,[],[],"extra"]])"),
       "invalid length 10, expected fewer elements in array"},
      {with_head(R"(,"addons":[{"name":"VI-Divav","version":"0.5.0","flavors":["forever"],"sha256":"x"}])"),
       "missing field `size`"},
      {with_head(R"(,"addons":[{"name":"VI-Divav","flavors":"forever","version":"0.5.0","sha256":"x","size":1}])"),
       "invalid type: string \"forever\", expected a sequence"},
      {with_head(",\"addons\":[{" + addon + R"(,"size":1,"migrate":[{"from":"Old","per_character":null}]}])"),
       "invalid type: null, expected a boolean"},
      {with_head(",\"addons\":[{" + addon + R"(,"size":1,"migrate":[{"per_character":true}]}])"),
       "missing field `from`"},
      {with_head(",\"addons\":[{" + addon + R"(,"size":1,"migrate":[[]]}])"),
       "invalid length 0, expected struct Migrate with 2 elements"},
      {with_head(",\"addons\":[{" + addon + R"(,"size":1,"replaces":[null]}])"), "invalid type: null, expected a string"},
      {with_head(",\"addons\":[{" + addon + R"(,"size":1,"file":7}])"), "invalid type: integer `7`, expected a string"},
      {with_head(R"(,"parser_data":["7","u"])"), "invalid length 2, expected struct DataRelease with 4 elements"},
      {with_head(R"(,"parser_data":true)"), "invalid type: boolean `true`, expected struct DataRelease"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_error(c.text), c.error) << c.text;
}

TEST(ManifestPayload, WhatIsAbsentOrNullTakesItsDefault) {
  for (std::string_view rest : {"", R"(,"app":null,"parser_data":null)", R"(,"app":[],"addons":[])"}) {
    auto m = payload(with_head(rest));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->app, AppRelease{}) << rest;
    EXPECT_TRUE(m->addons.empty());
    EXPECT_FALSE(m->parser_data);
    EXPECT_EQ(m->schema, 1u);
    EXPECT_EQ(m->sequence, 12u);
  }
}

TEST(ManifestPayload, AValueGivenTwiceKeepsTheLastOne) {
  auto m = payload(R"({"schema":1,"sequence":10,"issued_at":"t","sequence":18446744073709551615})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->sequence, 18446744073709551615u);
}

TEST(ManifestPayload, EveryRecordInBothForms) {
  const std::string object_form = with_head(R"(,
    "app": {"version": "1.4.2", "notes": "n", "ignored": 1,
            "packages": {"macos-universal": {"url": "u1", "sha256": "AB", "size": 5},
                         "b-other": ["u2", "cd", 6]}},
    "addons": [{"name": "VA-Dodov", "version": "2.1.1", "flavors": ["forever", "moon"], "file": null,
                "url": "u3", "sha256": "ef", "size": 7, "replaces": ["Old"],
                "migrate": [{"from": "Old", "per_character": true}, ["Older"]]},
               ["VI-Divav", "0.5.0", ["classic_era"], "VI-Divav.zip", null, "01", 8]],
    "parser_data": {"version": "7", "url": "u4", "sha256": "23", "size": 9})");
  const std::string array_form = R"([1, 12, "2025-03-01",
    ["1.4.2", "n", {"macos-universal": ["u1", "AB", 5], "b-other": {"size": 6, "sha256": "cd", "url": "u2"}}],
    [["VA-Dodov", "2.1.1", ["forever", "moon"], null, "u3", "ef", 7, ["Old"], [["Old", true], {"from": "Older"}]],
     {"name": "VI-Divav", "version": "0.5.0", "flavors": ["classic_era"], "file": "VI-Divav.zip", "sha256": "01", "size": 8}],
    ["7", "u4", "23", 9]])";
  Manifest expected;
  expected.schema = 1;
  expected.sequence = 12;
  expected.issued_at = "2025-03-01";
  expected.app.version = "1.4.2";
  expected.app.notes = "n";
  expected.app.packages = {{"b-other", {"u2", "cd", 6}}, {"macos-universal", {"u1", "AB", 5}}};
  expected.addons = {
      {"VA-Dodov", "2.1.1", {"forever", "moon"}, std::nullopt, "u3", "ef", 7, {"Old"}, {{"Old", true}, {"Older", false}}},
      {"VI-Divav", "0.5.0", {"classic_era"}, "VI-Divav.zip", std::nullopt, "01", 8, {}, {}},
  };
  expected.parser_data = DataRelease{"7", "u4", "23", 9};
  for (const std::string& text : {object_form, array_form}) {
    auto m = payload(text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, expected);
  }
  const auto object_read = payload(object_form);
  ASSERT_TRUE(object_read) << object_read.error();
  const Package* universal = object_read->app.macos_universal_package();
  ASSERT_NE(universal, nullptr);
  EXPECT_EQ(universal->url, "u1");
  EXPECT_EQ(AppRelease{}.macos_universal_package(), nullptr);
}

TEST(ManifestPayload, TheComponentReadersFollowTheSameRules) {
  ASSERT_SUCCEEDS_WITH(app_release_from_value(nullptr), AppRelease{});
  ASSERT_SUCCEEDS_WITH(data_release_from_value(nullptr), std::nullopt);
  ASSERT_SUCCEEDS_WITH(migrates_from_value(Json::parse(R"([["Old"]])")), (std::vector<Migrate>{{"Old", false}}));
  ASSERT_FAILS_WITH(packages_from_value(Json::array()), "invalid type: sequence, expected a map");
  ASSERT_FAILS_WITH(addon_specs_from_value(Json::parse(R"([["a","1",[]]])")),
                    "invalid length 5, expected struct AddonSpec with 9 elements");
}

}  // namespace
}  // namespace kv
