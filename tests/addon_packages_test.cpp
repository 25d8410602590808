// The built-in addon list and archives, the addon cache in <home>/addons, and the version rule
// that picks the newest package of each name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "addons/packages.hpp"
#include "addons/placement.hpp"
#include "crypto/codec.hpp"
#include "outbox/installed_report.hpp"
#include "support/app_home.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/find_program.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Versions compare number by number: "1.10" gives {1, 10} and "1.9" gives {1, 9}, so the first is
// newer although it sorts earlier as text. Missing trailing parts count 0, which makes "1" and
// "1.0" equal.
TEST(VersionIsNewer, ComparesNumericComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.0", "1", false},
      {"1", "1.0", false},
      {" 1.0\t", "1", false},
      {"1.0.1", "1", true},
      {"v1.2", "1.2", false},
      {"1.2", "v1.2", false},
      {"vv1.3", "1.2", true},
      {"V1.3", "1.2", false},  // only a lowercase v is dropped; "V1" counts 0
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.4-beta", "1.2.3", true},
      {"1.a", "1.0", false},
      {"", "0", false},
      {"99999999999999999999", "1", false},  // does not fit in 64 bits: counts 0
      {"18446744073709551615", "18446744073709551614", true},
      {"1..2", "1.0.1", true},
      {"2.1.1", "2.1.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // The space is trimmed, the v dropped, the empty middle part counts 0 and "3x" counts its
  // leading digits, 3. An empty version yields a single 0, not an empty list.
  EXPECT_EQ(parse_version_components(" v1..3x"), (std::vector<uint64_t>{1, 0, 3}));
  EXPECT_EQ(parse_version_components(""), (std::vector<uint64_t>{0}));
}

// The first flag switches VI-Divav and the second VA-Dodov. A name that is neither of the two
// stays enabled even with both flags off, and letter case counts in that comparison.
TEST(AddonSwitches, NamesTheTwoCompanionsExactly) {
  EXPECT_FALSE(addon_enabled_in_settings(false, true, "VI-Divav"));
  EXPECT_TRUE(addon_enabled_in_settings(false, true, "VA-Dodov"));
  EXPECT_FALSE(addon_enabled_in_settings(true, false, "VA-Dodov"));
  EXPECT_TRUE(addon_enabled_in_settings(false, false, "Other"));
  EXPECT_TRUE(addon_enabled_in_settings(false, false, "vi-divav"));
}

// Describes the given bytes truthfully, digest and size included. A test that wants a mismatch
// passes other bytes here than it stores as the archive.
AddonSpec spec_of(std::string name, std::string version, std::string_view bytes) {
  AddonSpec s;
  s.name = std::move(name);
  s.version = std::move(version);
  s.flavors = {"forever"};
  s.sha256 = sha256_hex(bytes);
  s.size = bytes.size();
  return s;
}

// One comparison of these "name version" lines checks names, versions and order together. They do
// not show which copy was chosen, so tests compare bytes separately.
std::vector<std::string> names_and_versions(const std::vector<AddonPackage>& packages) {
  return addon_package_lines(packages);
}

TEST(BuiltinAddonList, ReadsByTheRecordRules) {
  // An addon record may be an object or an array read by position. The unknown key "other" is
  // ignored, the nulls are absent optional fields, and the array stops before replaces, which then
  // comes out empty.
  const auto list = parse_builtin_addon_list(R"({"other": 1, "addons": [
      {"flavors": ["forever"], "replaces": ["Korvane"], "migrate": [{"from": "Korvane"}],
       "name": "VI-Divav", "version": "0.5.0", "file": "VI-Divav.zip", "size": 3, "sha256": "ab"},
      ["VA-Dodov", "2.1.1", ["classic_era"], null, null, "cd", 4]]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].migrate, (std::vector<Migrate>{{"Korvane", false}}));
  EXPECT_EQ((*list)[0].file, "VI-Divav.zip");
  EXPECT_EQ((*list)[1].name, "VA-Dodov");
  EXPECT_FALSE((*list)[1].file);
  EXPECT_TRUE((*list)[1].replaces.empty());

  struct Bad {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the character where the error showed. "{}" lacks the field
  // at its closing brace, column 2; the second "addons" key ends with its quote in column 23. A
  // repeated key is an error at both levels, not a silent overwrite.
  const Bad bad[] = {
      {"{}", "missing field `addons` at line 1 column 2"},
      {R"({"addons": [], "addons": []})", "duplicate field `addons` at line 1 column 23"},
      {R"({"addons": [{"name": "A", "name": "B"}]})", "duplicate field `name` at line 1 column 32"},
      {R"({"addons": []} x)", "trailing characters at line 1 column 16"},
  };
  for (const Bad& b : bad) {
    const auto r = parse_builtin_addon_list(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

class AddonCacheTest : public ::testing::Test, public testing::AppHomeTest {
 protected:
  fs::path cache() const { return addon_cache_dir(); }
  // A cached package is two files with one stem, the description and the archive. Nothing is
  // checked here, so a test can write a pair whose digest, name or stem disagrees.
  void put(const std::string& stem, const AddonSpec& spec, std::string_view archive) {
    TempDir::write(cache() / (stem + ".json"), addon_description_text(spec));
    TempDir::write(cache() / (stem + ".zip"), archive);
  }
  std::vector<AddonPackage> builtin() const {
    return {{spec_of("VI-Divav", "0.5.0", "vi"), "vi"}, {spec_of("VA-Dodov", "2.1.1", "va"), "va"}};
  }
};

// The first three entries fail one step each: no file named, a file absent from the archives, and
// a digest that belongs to other bytes. Just the last of these is logged, as the single expected
// line shows.
TEST_F(AddonCacheTest, BuiltinPackagesNeedTheirArchiveAndItsDigest) {
  const std::string a = "archive A", b = "archive B";
  const std::string list = fmt::format(
      R"({{"addons": [
        {{"name": "NoFile", "version": "1", "flavors": [], "sha256": "{0}", "size": 1}},
        {{"name": "Elsewhere", "version": "1", "flavors": [], "file": "Elsewhere.zip", "sha256": "{0}", "size": 1}},
        {{"name": "Bad", "version": "1", "flavors": [], "file": "B.zip", "sha256": "{0}", "size": 1}},
        {{"name": "Good", "version": "x", "flavors": [], "file": "A.zip", "sha256": "{0}", "size": 99}}]}})",
      sha256_hex(a));
  const std::vector<BuiltinAddonZip> zips = {{"B.zip", b}, {"A.zip", a}, {"a.zip", b}};
  const auto packages = builtin_addon_packages_from(list, zips);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].spec.name, "Good");  // name, version and size are not checked
  EXPECT_EQ(packages[0].bytes, a);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("ERROR bundled B.zip does not match its checksum; skipped")) << lines[0];

  EXPECT_TRUE(builtin_addon_packages_from("{\"addons\": [", zips).empty());
}

TEST_F(AddonCacheTest, ANewerCachedPackageReplacesTheBuiltInOneInItsPlace) {
  EXPECT_EQ(addon_cache_dir(), home() / "addons");
  EXPECT_EQ(names_and_versions(available_addon_packages_from(builtin(), cache())),
            (std::vector<std::string>{"VI-Divav 0.5.0", "VA-Dodov 2.1.1"}));

  // An equal version is not newer, so the built-in bytes stay even though the cached pair matches
  // its digest.
  put("VI-Divav-0.5.0", spec_of("VI-Divav", "0.5.0", "same version"), "same version");
  auto packages = available_addon_packages_from(builtin(), cache());
  EXPECT_EQ(packages[0].bytes, "vi");

  put("VI-Divav-0.6.0", spec_of("VI-Divav", "0.6.0", "newer"), "newer");
  // Zeta is written before Alpha yet comes after it: packages without a built-in counterpart are
  // appended in order of their file names, not in the order they were stored.
  put("Zeta-1.0", spec_of("Zeta", "1.0", "z"), "z");
  put("Alpha-1.0", spec_of("Alpha", "1.0", "al"), "al");
  packages = available_addon_packages_from(builtin(), cache());
  EXPECT_EQ(names_and_versions(packages),
            (std::vector<std::string>{"VI-Divav 0.6.0", "VA-Dodov 2.1.1", "Alpha 1.0", "Zeta 1.0"}));
  EXPECT_EQ(packages[0].bytes, "newer");
}

TEST_F(AddonCacheTest, AmongCachedPackagesTheNewestWinsAndTheFirstListedOnATie) {
  // Listed by name: a-… before b-…, so the older one is seen first in one pair, last in the other.
  put("a", spec_of("Tie", "1.0", "first"), "first");
  // "1.0" and "1" are equal as versions, so b is not newer than a and the bytes "first" stay.
  put("b", spec_of("Tie", "1", "second"), "second");
  put("c", spec_of("Up", "1.2", "old"), "old");
  put("d", spec_of("Up", "1.10", "new"), "new");
  put("e", spec_of("Down", "3.0", "high"), "high");
  put("f", spec_of("Down", "2.9", "low"), "low");
  put("other", spec_of("VA-Dodov", "9.0", "renamed"), "renamed");  // the file's name is not compared
  const auto packages = available_addon_packages_from({}, cache());
  ASSERT_EQ(names_and_versions(packages), (std::vector<std::string>{"Tie 1.0", "Up 1.10", "Down 3.0", "VA-Dodov 9.0"}));
  EXPECT_EQ(packages[0].bytes, "first");
  EXPECT_EQ(packages[1].bytes, "new");
  EXPECT_EQ(packages[2].bytes, "high");
}

TEST_F(AddonCacheTest, BrokenCacheEntriesAreSkippedSilently) {
  // The digest is compared as text, so the right hash in capital letters counts as a mismatch.
  AddonSpec upper = spec_of("Upper", "1.0", "u");
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put("upper", upper, "u");
  put("wrong", spec_of("Wrong", "1.0", "not this"), "this");
  // The space makes this addon name unacceptable, and the next entry shows the same for a version
  // with a suffix. The built-in list is read less strictly: there the version "x" passes.
  put("badname", spec_of("Bad Name", "1.0", "n"), "n");
  put("badversion", spec_of("Badversion", "1.0-beta", "v"), "v");
  TempDir::write(cache() / "noarchive.json", addon_description_text(spec_of("NoArchive", "1.0", "x")));
  // Anything but white space after the record spoils the description. The spaces.json entry below
  // has blanks there and is accepted.
  TempDir::write(cache() / "trailing.json", addon_description_text(spec_of("Trailing", "1.0", "t")) + "\n x");
  TempDir::write(cache() / "trailing.zip", "t");
  TempDir::write(cache() / "spaces.json", addon_description_text(spec_of("Spaces", "1.0", "s")) + " \n\t");
  TempDir::write(cache() / "spaces.zip", "s");
  TempDir::write(cache() / "upper-case.JSON", addon_description_text(spec_of("Shouty", "1.0", "s")));
  TempDir::write(cache() / "upper-case.zip", "s");
  TempDir::write(cache() / "garbage.json", "{\"name\":");
  TempDir::write(cache() / "garbage.zip", "g");
  fs::create_directories(cache() / "folder.json");

  EXPECT_EQ(names_and_versions(available_addon_packages_from({}, cache())), (std::vector<std::string>{"Spaces 1.0"}));
  // Cached entries are dropped without a word in the log, whereas a built-in archive with a wrong
  // digest logs an error.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(available_addon_packages_from({}, home() / "missing").empty());
}

TEST_F(AddonCacheTest, StoringReplacesEveryFileOfThatAddonOnly) {
  // Storing clears away files that begin with the addon's name and a hyphen, whatever their
  // version or extension. That takes the notes and the leftover .tmp too, while VI-DivavX.zip
  // lacks the hyphen and VA-Dodov has another name, so both stay.
  TempDir::write(cache() / "VI-Divav-0.4.0.zip", "old");
  TempDir::write(cache() / "VI-Divav-0.4.0.json", "{}");
  TempDir::write(cache() / "VI-Divav-notes.txt", "notes");
  TempDir::write(cache() / "VI-Divav-0.6.0.tmp", "a half store");
  TempDir::write(cache() / "VA-Dodov-2.1.1.zip", "other addon");
  TempDir::write(cache() / "VI-DivavX.zip", "no hyphen");

  const std::string archive = "new archive";
  AddonSpec spec = spec_of("VI-Divav", "0.6.0", archive);
  spec.url = "https://korvane.gg/downloads/VI-Divav-0.6.0.zip";
  spec.replaces = {"Korvane"};
  spec.migrate = {{"Korvane", false}, {"Old", true}};
  ASSERT_TRUE(store_addon_package(spec, archive));

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(cache())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"VA-Dodov-2.1.1.zip", "VI-Divav-0.6.0.json", "VI-Divav-0.6.0.zip",
                                             "VI-DivavX.zip"}));
  EXPECT_EQ(TempDir::read(cache() / "VI-Divav-0.6.0.zip"), archive);
  // The description is compared to the byte: two-space indentation, fixed key order, no final
  // newline. The size 11 is the length of "new archive". The unset file leaves no key.
  EXPECT_EQ(TempDir::read(cache() / "VI-Divav-0.6.0.json"), fmt::format(R"({{
  "name": "VI-Divav",
  "version": "0.6.0",
  "flavors": [
    "forever"
  ],
  "url": "https://korvane.gg/downloads/VI-Divav-0.6.0.zip",
  "sha256": "{}",
  "size": 11,
  "replaces": [
    "Korvane"
  ],
  "migrate": [
    {{
      "from": "Korvane",
      "per_character": false
    }},
    {{
      "from": "Old",
      "per_character": true
    }}
  ]
}})",
                                                                          spec.sha256));
  const auto packages = available_addon_packages_from({}, cache());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].spec, spec);
  EXPECT_EQ(packages[0].bytes, archive);

  // The same version stored again removes the earlier copy first.
  ASSERT_TRUE(store_addon_package(spec, archive));
  EXPECT_EQ(available_addon_packages_from({}, cache()).size(), 1u);
}

TEST_F(AddonCacheTest, StoringRefusesWhatDoesNotCheckOut) {
  AddonSpec spec = spec_of("VI-Divav", "0.6.0", "bytes");
  AddonSpec upper = spec;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FAILS_WITH(store_addon_package(upper, "bytes"), "VI-Divav 0.6.0 failed its checksum");
  ASSERT_FAILS_WITH(store_addon_package(spec, "other bytes"), "VI-Divav 0.6.0 failed its checksum");
  AddonSpec bad_name = spec;
  // The name becomes part of the file names in the cache, so "../x" would lead out of that folder.
  bad_name.name = "../x";
  ASSERT_FAILS_WITH(store_addon_package(bad_name, "bytes"), "refusing addon entry ../x 0.6.0");
  // All three refusals came before anything was written: not even the cache folder exists.
  EXPECT_FALSE(fs::exists(cache()));

  TempDir::write(cache(), "a file where the folder belongs");
  // With a plain file at the cache path the folder cannot be made. The wording of that failure is
  // left open; there just has to be some.
  const auto r = store_addon_package(spec, "bytes");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// The archives under assets/addons are what the built-in list describes, and what the build
// script makes from addons/ today.
TEST(BuiltinAddonArchives, MatchTheListAndTheAddonFolders) {
  const auto packages = builtin_addon_packages();
  // An archive whose digest did not match would be skipped when the packages are built, so this
  // comparison also proves the digests.
  ASSERT_EQ(addon_package_lines(packages), (std::vector<std::string>{"VI-Divav 0.5.0", "VA-Dodov 2.1.1"}));
  for (const AddonPackage& p : packages) {
    // Loading ignores the size, so a wrong one in the list would go unnoticed without this check.
    EXPECT_EQ(p.spec.size, p.bytes.size()) << p.spec.name;
    EXPECT_EQ(p.spec.file, p.spec.name + ".zip");
  }
  EXPECT_EQ(packages[0].spec.flavors, (std::vector<std::string>{"forever"}));
  EXPECT_EQ(packages[0].spec.replaces, (std::vector<std::string>{"Korvane"}));
  EXPECT_EQ(packages[0].spec.migrate, (std::vector<Migrate>{{"Korvane", false}}));
  EXPECT_EQ(packages[1].spec.flavors, (std::vector<std::string>{"classic_era", "forever"}));
  EXPECT_EQ(packages[1].spec.replaces, (std::vector<std::string>{"Tarnwick", "KorvaneSpeedrun"}));
  EXPECT_EQ(packages[1].spec.migrate, (std::vector<Migrate>{{"Tarnwick", true}}));
  // Each is placed as the game would load it (its TOC and every file it lists), and its installed
  // version reads back as the list's.
  TempDir client;
  for (const AddonPackage& p : packages) {
    const auto placed = place_addon_package(addons_folder(client.path()), p);
    ASSERT_TRUE(placed) << p.spec.name << ": " << placed.error();
    EXPECT_EQ(read_installed_addon_version(client.path(), p.spec.name), p.spec.version);
  }
  const auto zips = builtin_addon_zips();
  ASSERT_EQ(zips.size(), 2u);
  // The archives come with VA-Dodov first, while the list and the packages start with VI-Divav.
  // Entries and archives therefore have to be matched by file name, not by index.
  EXPECT_EQ(zips[0].file, "VA-Dodov.zip");
  EXPECT_EQ(zips[1].file, "VI-Divav.zip");

  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  TempDir out;
  testing::Child build(*python, {KV_SOURCE_DIR "/tools/build-addon-archives", out.path().string()});
  ASSERT_EQ(build.wait_for(std::chrono::seconds(60)), 0) << build.err();
  EXPECT_EQ(TempDir::read(out / "addons.json"), builtin_addon_list_text());
  // Compared with == inside EXPECT_TRUE so that a difference does not print whole binary archives.
  // The build has to be reproducible to the byte for this to hold.
  for (const auto& z : zips) EXPECT_TRUE(TempDir::read(out / std::string(z.file)) == z.bytes) << z.file;
}

}  // namespace
}  // namespace kv
