// The manifest's limits and name rules, at their boundaries, and the download guard.
#include <gtest/gtest.h>

#include "release/download.hpp"
#include "release/verify.hpp"
#include "support/expected.hpp"
#include "support/manifest_signer.hpp"

namespace kv {
namespace {

constexpr std::string_view kBase = "https://korvane.gg";

TEST(ManifestPolicy, DottedNumbers) {
  for (std::string_view ok : {"1", "2.1.1", "0.05.000", "1.4.1", "123456789012345678901234", "1.2.3.4.5.6.7.8.9.1.2.3"})
    EXPECT_TRUE(is_dotted_number(ok)) << ok;
  for (std::string_view bad : {"", "1.", ".1", "1..2", "1.2a", "1 2", " 1", "1.2 ", "-1", "1,2", "+1",
                               "1234567890123456789012345", "1.2.3.4.5.6.7.8.9.1.2.3.4", "\xD9\xA1"})
    EXPECT_FALSE(is_dotted_number(bad)) << bad;
}

TEST(ManifestPolicy, DownloadUrls) {
  struct Case {
    std::string_view url, base;
    bool ok;
  } cases[] = {
      {"https://korvane.gg/downloads/a.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/a.zip", "https://korvane.gg///", true},
      {"https://korvane.gg/downloads/", "https://korvane.gg", true},
      {"https://korvane.gg/downloads", "https://korvane.gg", false},
      {"https://korvane.gg/Downloads/a.zip", "https://korvane.gg", false},
      {"https://korvane.gg/api/a.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/../api/x", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a.zip?x=..", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a@b.zip", "https://korvane.gg", false},
      {"https://korvane.gg.evil.example/downloads/a.zip", "https://korvane.gg", false},
      {"HTTPS://korvane.gg/downloads/a.zip", "https://korvane.gg", false},
      {"", "https://korvane.gg", false},
      {"http://127.0.0.1:8080/downloads/a.zip", "http://127.0.0.1:8080/", true},
      {"http://localhost:8080/downloads/a.zip", "http://localhost:8080", false},
      {"http://korvane.gg/downloads/a.zip", "http://korvane.gg", false},
      // Plain http only to the host 127.0.0.1 itself, with or without a port.
      {"http://127.0.0.1/downloads/a.zip", "http://127.0.0.1", true},
      {"http://127.0.0.1:65535/downloads/a.zip", "http://127.0.0.1:65535", true},
      {"http://127.0.0.1.evil.com/downloads/a.zip", "http://127.0.0.1.evil.com", false},
      {"http://127.0.0.1.evil.com:80/downloads/a.zip", "http://127.0.0.1.evil.com:80", false},
      {"http://127.0.0.10/downloads/a.zip", "http://127.0.0.10", false},
      {"http://127.0.0.10:8080/downloads/a.zip", "http://127.0.0.10:8080", false},
      {"http://127.0.0.1@evil.com/downloads/a.zip", "http://127.0.0.1@evil.com", false},
      {"http://127.0.0.1:8080@evil.com/downloads/a.zip", "http://127.0.0.1:8080@evil.com", false},
      {"http://127.0.0.1:evil.com/downloads/a.zip", "http://127.0.0.1:evil.com", false},
      {"http://127.0.0.1:/downloads/a.zip", "http://127.0.0.1:", false},
      {"http://127.0.0.1:123456/downloads/a.zip", "http://127.0.0.1:123456", false},
      {"http://127.0.0.1:80:81/downloads/a.zip", "http://127.0.0.1:80:81", false},
      {"http://127.0.0.1\\.evil.com/downloads/a.zip", "http://127.0.0.1\\.evil.com", false},
      {"http://127.0.0.1%2eevil.com/downloads/a.zip", "http://127.0.0.1%2eevil.com", false},
      {"http://user@127.0.0.1:8080/downloads/a.zip", "http://user@127.0.0.1:8080", false},
      {"HTTP://127.0.0.1:8080/downloads/a.zip", "HTTP://127.0.0.1:8080", false},
      {"http://[::1]:8080/downloads/a.zip", "http://[::1]:8080", false},
      // Nothing in the path that a server decodes or reads as a separator.
      {"https://korvane.gg/downloads/%2e%2e/api/x", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/%252e%252e/api/x", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/%", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%2", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%zz.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%2z.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%z2.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/%%2e%%2e/api/x", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%2Fb.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%2fb.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%5Cb.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%5cb.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%25b.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/a%2Eb.zip", "https://korvane.gg", false},
      // Any other escape is a byte of a file name.
      {"https://korvane.gg/downloads/a%20b.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/Korvane%201.5.0.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/a%2Bb.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/a%2bb.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/%C3%A9t%C3%A9.zip", "https://korvane.gg", true},
      {"https://korvane.gg/downloads/a\\b.zip", "https://korvane.gg", false},
      {"https://korvane.gg/downloads/.\\.\\api", "https://korvane.gg", false},
      {"http://127.0.0.1:8080/downloads/%2E%2E/x", "http://127.0.0.1:8080", false},
      {"https://korvane.gg/downloads/a.zip?v=1%2", "https://korvane.gg", true},
  };
  for (const auto& c : cases) {
    auto r = check_download_url(c.url, c.base);
    EXPECT_EQ(r.has_value(), c.ok) << c.url << " / " << c.base;
  }
  ASSERT_FAILS_WITH(check_download_url("https://korvane.gg/x", "https://korvane.gg//"),
                    "refusing a download from outside https://korvane.gg/downloads/: https://korvane.gg/x");
}

AddonSpec good_addon() {
  AddonSpec a;
  a.name = "VI-Divav";
  a.version = "0.5.0";
  a.flavors = {"forever"};
  a.url = std::string(kBase) + "/downloads/VI-Divav.zip";
  a.sha256 = std::string(64, 'f');
  a.size = 1;
  return a;
}

TEST(ManifestPolicy, AddonEntries) {
  const std::string n64(64, 'n'), n65(65, 'n');
  struct Case {
    const char* name;
    void (*change)(AddonSpec&);
    std::string result;
  } cases[] = {
      {"good", [](AddonSpec&) {}, "ok"},
      {"all name characters", [](AddonSpec& a) { a.name = "azAZ09-_"; }, "ok"},
      {"64-character name", [](AddonSpec& a) { a.name = std::string(64, 'n'); }, "ok"},
      {"65-character name", [](AddonSpec& a) { a.name = std::string(65, 'n'); },
       "refusing addon entry " + n65 + " 0.5.0"},
      {"a space", [](AddonSpec& a) { a.name = "VI Divav"; }, "refusing addon entry VI Divav 0.5.0"},
      {"a dot", [](AddonSpec& a) { a.name = "VI.Divav"; }, "refusing addon entry VI.Divav 0.5.0"},
      {"a slash", [](AddonSpec& a) { a.name = "../x"; }, "refusing addon entry ../x 0.5.0"},
      {"empty name", [](AddonSpec& a) { a.name = ""; }, "refusing addon entry  0.5.0"},
      {"bad version", [](AddonSpec& a) { a.version = "0.5-beta"; }, "refusing addon entry VI-Divav 0.5-beta"},
      {"empty old name", [](AddonSpec& a) { a.replaces = {"Old", ""}; }, "refusing addon VI-Divav: bad old name "},
      {"64-character old name", [](AddonSpec& a) { a.replaces = {std::string(64, 'n')}; }, "ok"},
      {"bad migrate name", [](AddonSpec& a) { a.migrate = {{"Old/..", false}}; },
       "refusing addon VI-Divav: bad old name Old/.."},
      {"replaces before migrate", [](AddonSpec& a) { a.replaces = {"r 1"}; a.migrate = {{"m 1", false}}; },
       "refusing addon VI-Divav: bad old name r 1"},
      {"size 0", [](AddonSpec& a) { a.size = 0; }, "refusing addon VI-Divav: bad size or checksum"},
      {"size at the limit", [](AddonSpec& a) { a.size = kMaxAddonPackageSize; }, "ok"},
      {"size over the limit", [](AddonSpec& a) { a.size = kMaxAddonPackageSize + 1; },
       "refusing addon VI-Divav: bad size or checksum"},
      {"63-character digest", [](AddonSpec& a) { a.sha256 = std::string(63, 'f'); },
       "refusing addon VI-Divav: bad size or checksum"},
      {"65-character digest", [](AddonSpec& a) { a.sha256 = std::string(65, 'f'); },
       "refusing addon VI-Divav: bad size or checksum"},
      // Only the digest's length is checked here; the download's checksum refuses the rest.
      {"64 non-hex characters", [](AddonSpec& a) { a.sha256 = std::string(64, 'z'); }, "ok"},
      {"flavours, file and url are not looked at",
       [](AddonSpec& a) { a.flavors = {"moon"}; a.file = "../x"; a.url = "x"; }, "ok"},
      {"the name before the size", [](AddonSpec& a) { a.name = "a b"; a.size = 0; }, "refusing addon entry a b 0.5.0"},
  };
  for (const auto& c : cases) {
    AddonSpec a = good_addon();
    c.change(a);
    auto r = validate_addon_spec(a);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.name;
  }
}

Manifest good_manifest() {
  auto m = manifest_from_value(testing::sample_manifest(kBase, 12));
  if (!m) {
    ADD_FAILURE() << m.error();
    return Manifest{};
  }
  return *m;
}

TEST(ManifestPolicy, ManifestEntries) {
  const std::string outside = "refusing a download from outside https://korvane.gg/downloads/: ";
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    std::string result;
  } cases[] = {
      {"good", [](Manifest&) {}, "ok"},
      {"nothing offered", [](Manifest& m) { m.app = {}; m.addons.clear(); m.parser_data.reset(); }, "ok"},
      {"app at the limit", [](Manifest& m) { m.app.packages["macos-universal"].size = kMaxAppPackageSize; }, "ok"},
      {"app over the limit", [](Manifest& m) { m.app.packages["macos-universal"].size = kMaxAppPackageSize + 1; },
       "refusing an app package with a bad size or checksum"},
      {"app size 0", [](Manifest& m) { m.app.packages["macos-universal"].size = 0; },
       "refusing an app package with a bad size or checksum"},
      {"app digest too short", [](Manifest& m) { m.app.packages["macos-universal"].sha256.pop_back(); },
       "refusing an app package with a bad size or checksum"},
      {"every platform key", [](Manifest& m) { m.app.packages["linux"] = {"https://elsewhere/x", std::string(64, 'a'), 1}; },
       outside + "https://elsewhere/x"},
      {"packages before the version", [](Manifest& m) { m.app.version = "x"; m.app.packages["macos-universal"].size = 0; },
       "refusing an app package with a bad size or checksum"},
      {"bad app version", [](Manifest& m) { m.app.version = "1.4.2-beta"; }, "refusing app version 1.4.2-beta"},
      {"no app version", [](Manifest& m) { m.app.version = ""; }, "ok"},
      {"addon without url", [](Manifest& m) { m.addons[1].url.reset(); }, outside},
      {"addon url outside", [](Manifest& m) { m.addons[0].url = "https://korvane.gg/api/x"; },
       outside + "https://korvane.gg/api/x"},
      {"addon url before its entry", [](Manifest& m) { m.addons[0].url = "x"; m.addons[0].name = "a b"; }, outside + "x"},
      {"addon entry", [](Manifest& m) { m.addons[1].size = kMaxAddonPackageSize + 1; },
       "refusing addon VA-Dodov: bad size or checksum"},
      {"parser data at the limit", [](Manifest& m) { m.parser_data->size = kMaxParserDataSize; }, "ok"},
      {"parser data over the limit", [](Manifest& m) { m.parser_data->size = kMaxParserDataSize + 1; },
       "refusing parser data with a bad size or checksum"},
      {"parser data size 0", [](Manifest& m) { m.parser_data->size = 0; }, "refusing parser data with a bad size or checksum"},
      {"parser data url", [](Manifest& m) { m.parser_data->url = "https://korvane.gg/downloads/a@b"; },
       outside + "https://korvane.gg/downloads/a@b"},
      {"parser data version not looked at", [](Manifest& m) { m.parser_data->version = "anything"; }, "ok"},
  };
  for (const auto& c : cases) {
    Manifest m = good_manifest();
    c.change(m);
    auto r = check_manifest_entries(m, kBase);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace kv
