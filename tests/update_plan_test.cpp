// What an update would bring from a manifest (the app against this version, each addon against
// the packages the app holds), and the decoding of a link's query items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/packages.hpp"
#include "core/constants.hpp"
#include "support/app_home.hpp"
#include "updater/plan.hpp"
#include "updater/query.hpp"

namespace kv {
namespace {

using testing::TempDir;

Package some_package() { return Package{"https://korvane.gg/downloads/Korvane-2.zip", std::string(64, 'a'), 1000}; }

AddonSpec entry(std::string name, std::string version) {
  AddonSpec spec;
  spec.name = std::move(name);
  spec.version = std::move(version);
  spec.url = "https://korvane.gg/downloads/" + spec.name + ".zip";
  spec.sha256 = std::string(64, 'b');
  spec.size = 10;
  return spec;
}

std::string builtin_version(std::string_view name) {
  for (const AddonPackage& p : builtin_addon_packages())
    if (p.spec.name == name) return p.spec.version;
  return {};
}

TEST(PlanUpdate, OffersTheAppOnlyWhenNewerWithThisComputersPackage) {
  struct Case {
    std::string version;
    std::string key;  // the package key, empty for no package
    bool app;
  };
  const Case cases[] = {
      {std::string(kAppVersion), "macos-universal", false},
      {"1.4.2", "macos-universal", true},
      {"1.10", "macos-universal", true},
      {"1.4.0", "macos-universal", false},
      {"1.4.2", "macos-arm64", false},
      {"1.4.2", "Macos-Universal", false},
      {"1.4.2", "", false},
      {"", "macos-universal", false},
  };
  testing::AppHomeTest home;
  for (const Case& c : cases) {
    Manifest m;
    m.app.version = c.version;
    if (!c.key.empty()) m.app.packages[c.key] = some_package();
    EXPECT_EQ(plan_update(m).app, c.app) << c.version << " " << c.key;
  }
}

TEST(PlanUpdate, PlansAddonsNewOrNewerThanTheHeldPackagesInManifestOrder) {
  testing::AppHomeTest home;
  const std::string stats = builtin_version(kStatsAddon);
  const std::string speed = builtin_version(kSpeedAddon);
  ASSERT_FALSE(stats.empty());
  ASSERT_FALSE(speed.empty());
  // The switches are not the plan's business: both off, everything newer is still planned.
  TempDir::write(home.home() / "settings.json", R"({"install_kv_stats": false, "install_kv_speed": false})");

  Manifest m;
  m.addons = {entry("KV-Extra", "0.0.1"),              // no package of that name: new
              entry(std::string(kStatsAddon), stats),  // the held version: passed over
              entry("vi-divav", "0.0.1"),              // names are exact: new
              entry(std::string(kSpeedAddon), speed + ".1"),
              entry(std::string(kStatsAddon), "0.0.0")};  // older than held
  const UpdatePlan plan = plan_update(m);
  EXPECT_FALSE(plan.app);
  EXPECT_EQ(plan.addons, (std::vector<AddonSpec>{m.addons[0], m.addons[2], m.addons[3]}));
}

TEST(NextAddonUpdate, ComparesWithThePackageOfTheSameName) {
  std::vector<AddonPackage> held{{entry("A", "1.2"), "zip"}, {entry("B", "2.0"), "zip"}};
  EXPECT_EQ(next_addon_update(entry("A", "1.10"), held), entry("A", "1.10"));
  EXPECT_EQ(next_addon_update(entry("A", "1.2.0"), held), std::nullopt);
  EXPECT_EQ(next_addon_update(entry("B", "1.9"), held), std::nullopt);
  EXPECT_EQ(next_addon_update(entry("C", "0"), held), entry("C", "0"));
  EXPECT_EQ(next_addon_update(entry("C", "0"), {}), entry("C", "0"));
}

TEST(PercentDecode, DecodesPlusAndHexPairsAndKeepsEveryOtherPercent) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"%41", "A"},
      {"%c3%a9", "\xc3\xa9"},
      {"%C3%A9", "\xc3\xa9"},
      {"%4g%41", "%4gA"},
      {"%%41", "%A"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%2b+", "+ "},
      {"%00x", std::string("\0x", 2)},
      {"%ff", "\xef\xbf\xbd"},          // not UTF-8: U+FFFD
      {"a%c3", "a\xef\xbf\xbd"},        // a cut sequence
      {"\xe9t\xc3\xa9", "\xef\xbf\xbdt\xc3\xa9"},  // raw bytes go through the same rule
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(SplitQueryPair, SplitsAtTheFirstEqualsAndDecodesBothHalves) {
  struct Case {
    std::string item, key, value;
  };
  const Case cases[] = {
      {"q=x%2By", "q", "x+y"},
      {"q=x+y", "q", "x y"},
      {"flag", "flag", ""},
      {"a=b=c", "a", "b=c"},
      {"=v", "", "v"},
      {"k=", "k", ""},
      {"%6Bey=kvu_1", "key", "kvu_1"},
      {"a%3Db=c", "a=b", "c"},  // an encoded "=" does not split
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto [key, value] = split_query_pair(c.item);
    EXPECT_EQ(key, c.key) << c.item;
    EXPECT_EQ(value, c.value) << c.item;
  }
}

}  // namespace
}  // namespace kv
