/*
 * Pairs upload keys against a local test service and a fake keychain, then checks the result, the
 * requests received, the stored items and the log. Pairing trims the key, checks its shape, asks
 * the service who it belongs to, stores it and then makes sure there is a private key. A failure
 * stops the sequence and keeps what earlier steps stored, so the tests look at the keychain after
 * a failure as well. The later tests cover reading the service's reply, the role text and
 * refreshing a stored answer.
 */
#include "api/pairing.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/whoami.hpp"
#include "core/constants.hpp"
#include "crypto/private_key.hpp"
#include "secrets/secret_store.hpp"
#include "support/app_home.hpp"
#include "support/test_service.hpp"

namespace {

using kv::testing::Reply;
using kv::testing::TestService;

const std::string kKey(kv::testing::kTestUploadKey);
// Checked at compile time, so a test key of another length stops the build here and does not show
// up as puzzling refusals in the tests below.
static_assert(kv::testing::kTestUploadKey.size() == 47);

// The service is started to get a real address and then stopped, so a connection to that address
// fails because nothing listens there.
std::string dead_base() {
  TestService s;
  const std::string base = s.base();
  s.stop();
  return base;
}

// Each test gets its own service, so scripted replies and recorded requests do not carry over. The
// fake platform and the log lines come from AppHomeTest.
class PairingTest : public ::testing::Test, protected kv::testing::AppHomeTest {
 protected:
  TestService service;

  // Reads the fake's map directly, so it still works when a test makes keychain lookups fail. A
  // missing item gives nullopt, which differs from a stored empty key.
  std::optional<std::string> stored_key() {
    auto it = fake.keychain.find({std::string(kv::kBundleId), std::string(kv::kUploadKeyItem)});
    if (it == fake.keychain.end()) return std::nullopt;
    return it->second;
  }
  bool private_key_stored() {
    return fake.keychain.count({std::string(kv::kBundleId), std::string(kv::kPrivateKeyItem)}) == 1;
  }
  // The key must never be written anywhere a person or the service's logs could see it.
  void expect_key_not_leaked(const std::string& text) {
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    // Also looks for the key without its first four characters, so a message that drops only the
    // "kvu_" prefix still counts as a leak.
    EXPECT_EQ(text.find(kKey.substr(4)), std::string::npos) << text;
  }
};

TEST_F(PairingTest, AcceptedKeyIsTrimmedStoredWithTheWhoAmI) {
  service.set_whoami(kv::Json{{"discord_id", "42"},
                              {"name", "Thrall"},
                              {"officer", true},
                              {"member", true},
                              {"profile_url", "https://korvane.gg/u/42"},
                              {"key_id", "k_9"}});
  // The spaces and the line ending imitate a pasted key. Both the stored key and the Authorization
  // header below must hold the trimmed form.
  auto who = kv::pair_with_upload_key(service.base(), "  " + kKey + "\r\n");
  ASSERT_TRUE(who) << who.error();
  EXPECT_EQ(who->name, "Thrall");
  EXPECT_TRUE(who->officer);
  EXPECT_EQ(who->key_id, "k_9");
  EXPECT_EQ(stored_key(), kKey);
  EXPECT_TRUE(private_key_stored());
  const auto asked = service.requests_to("/api/upload/whoami");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + kKey);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The log names the key by the id the service gave, so a pairing can be traced without writing
  // the key itself.
  EXPECT_NE(lines.back().find("INFO  paired as Thrall (key k_9)"), std::string::npos) << lines.back();
  expect_key_not_leaked("");
}

TEST_F(PairingTest, AnExistingPrivateKeyIsKept) {
  const kv::PrivateKey existing = kv::generate_private_key();
  ASSERT_TRUE(kv::store_private_key(existing));
  ASSERT_TRUE(kv::pair_with_upload_key(service.base(), kKey));
  // This call would create a key if none were stored, so the comparison with the earlier key is
  // what shows that pairing neither replaced nor removed it.
  auto loaded = kv::load_or_create_private_key();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, existing);
}

TEST_F(PairingTest, RefusedOrFailedChecksStoreNothing) {
  const std::string host(kv::kServiceHost);
  struct Case {
    const char* name;
    std::string key;
    std::optional<Reply> reply;
    bool dead = false;
    std::string expected;  // exact, or a prefix when it ends in "("
    // False where the key is refused for its shape alone, before a request is made.
    bool asks_service = true;
  };
  // The "other prefix" key keeps the full 47 characters and changes only its start, so it shows
  // that length alone is not enough.
  const std::vector<Case> cases = {
      {"bad shape", "kvu_short", std::nullopt, false,
       fmt::format("That doesn't look like an upload key. Copy it from {}/me/app (it starts with kvu_).", host), false},
      {"other prefix", "kvx_" + kKey.substr(4), std::nullopt, false,
       fmt::format("That doesn't look like an upload key. Copy it from {}/me/app (it starts with kvu_).", host), false},
      {"unknown key", kKey, Reply::error(401, "revoked", "revoked"), false,
       fmt::format("The site doesn't know that key (revoked or mistyped). Make a new one on {}/me/app.", host)},
      {"server error", kKey, Reply::error(500, "", "maintenance"), false, "busy 500, retry in 300s: maintenance"},
      {"refused", kKey, Reply::error(403, "banned", "no"), false, "refused 403 banned: no"},
      {"no network", kKey, std::nullopt, true, fmt::format("can't reach {} (", host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all the cases, so its request list is emptied to make the count
    // below belong to one case.
    service.clear_requests();
    if (c.reply) service.script_once("GET", "/api/upload/whoami", *c.reply);
    auto r = kv::pair_with_upload_key(c.dead ? dead_base() : service.base(), c.key);
    ASSERT_FALSE(r);
    // The network error goes on with a detail inside the bracket that is not pinned here, so only
    // the text up to the bracket is compared.
    if (c.expected.back() == '(') {
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    // One request also means that a failed check is not repeated, even for the 500 reply that
    // names a time to retry.
    EXPECT_EQ(service.requests().size(), (c.asks_service && !c.dead) ? 1u : 0u);
    EXPECT_EQ(stored_key(), std::nullopt);
    EXPECT_FALSE(private_key_stored());
    expect_key_not_leaked(r.error());
  }
}

TEST_F(PairingTest, EmptyReplyPairsWithAnEmptyName) {
  service.script_once("GET", "/api/upload/whoami", Reply::empty(200));
  auto who = kv::pair_with_upload_key(service.base(), kKey);
  ASSERT_TRUE(who) << who.error();
  // An empty body with status 200 counts as success and leaves all members at their defaults. The
  // log line then has two spaces where the name would stand.
  EXPECT_EQ(*who, kv::WhoAmI{});
  EXPECT_NE(log_lines().back().find("INFO  paired as  (key )"), std::string::npos) << log_lines().back();
}

TEST_F(PairingTest, KeychainRefusingTheWriteStoresNothing) {
  fake.keychain_store_error = "write denied";
  auto r = kv::pair_with_upload_key(service.base(), kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not save to the system keychain: write denied");
  // An empty keychain covers both items: the upload key was refused, and no private key was stored
  // after that failure.
  EXPECT_TRUE(fake.keychain.empty());
  expect_key_not_leaked(r.error());
}

TEST_F(PairingTest, PrivateKeyFailureKeepsTheUploadKey) {
  // Lookups fail while writes still work. The upload key is stored first and stays. The failed
  // private key lookup is reported and not taken to mean that no key exists, which could lead to
  // an existing one being replaced.
  fake.keychain_find_error = "locked";
  auto r = kv::pair_with_upload_key(service.base(), kKey);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  EXPECT_EQ(stored_key(), kKey);
  EXPECT_FALSE(private_key_stored());
  expect_key_not_leaked(r.error());
}

TEST_F(PairingTest, CheckStoresNothingEvenOnSuccess) {
  auto who = kv::check_upload_key(service.base(), kKey + " ");
  // The trailing space shows that this check trims the key just as pairing does.
  ASSERT_TRUE(who) << who.error();
  EXPECT_EQ(who->name, "Tester");
  EXPECT_TRUE(fake.keychain.empty());
}

// --- whoami -------------------------------------------------------------------------------

TEST(WhoAmIFromReply, MemberByMemberNeverFailing) {
  struct Case {
    const char* body;
    kv::WhoAmI expected;
  };
  // A member of the wrong type falls back to its default without affecting the others, and unknown
  // members are ignored. A body that is not an object gives all defaults. In the last case only
  // name and member are present, so the two optional members stay nullopt.
  const std::vector<Case> cases = {
      {"null", {}},
      {"[1,2]", {}},
      {R"({"discord_id":"1","name":"A","officer":true,"member":false,"profile_url":"u","key_id":"k"})",
       {"1", "A", true, false, "u", "k"}},
      {R"({"discord_id":1,"name":null,"officer":"yes","member":1,"profile_url":5,"key_id":false})", {}},
      {R"({"name":"B","member":true,"extra":{}})", {"", "B", false, true, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(kv::WhoAmI::from_reply(kv::Json::parse(c.body)), c.expected);
  }
}

TEST(WhoAmIRole, Text) {
  kv::WhoAmI w;
  EXPECT_EQ(kv::whoami_role_text(w), "not a member yet");
  w.member = true;
  EXPECT_EQ(kv::whoami_role_text(w), "member");
  // Member is still true here, so this shows that officer takes precedence.
  w.officer = true;
  EXPECT_EQ(kv::whoami_role_text(w), "officer");
}

class RefreshWhoamiTest : public ::testing::Test, protected kv::testing::AppHomeTest {
 protected:
  TestService service;
  const kv::WhoAmI earlier{"7", "Earlier", false, true, std::nullopt, "k_old"};
  // Starts as a copy of the earlier answer, which must be declared first because members are
  // initialised in order. The refresh changes this copy in place, and the constant one stays for
  // comparison.
  std::optional<kv::WhoAmI> stored = earlier;
};

TEST_F(RefreshWhoamiTest, WithoutAKeyTheAnswerIsForgottenQuietly) {
  auto out = kv::refresh_whoami(kv::ApiClient(service.base()), std::nullopt, stored);
  EXPECT_EQ(stored, std::nullopt);
  // The stored answer has been cleared, yet the outcome does not report a change.
  EXPECT_FALSE(out.state_changed);
  EXPECT_FALSE(out.refusal);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RefreshWhoamiTest, AnAnswerIsKept) {
  auto out = kv::refresh_whoami(kv::ApiClient(service.base()), kKey, stored);
  EXPECT_TRUE(out.state_changed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Tester");
}

TEST_F(RefreshWhoamiTest, ARefusalKeepsTheEarlierAnswer) {
  service.script_once("GET", "/api/upload/whoami", Reply::error(401, "revoked", "key revoked"));
  auto out = kv::refresh_whoami(kv::ApiClient(service.base()), kKey, stored);
  EXPECT_FALSE(out.state_changed);
  // A 401 gives a text for the user with the service's message in brackets, and the earlier answer
  // is kept.
  EXPECT_EQ(out.refusal, "Your upload key was refused (key revoked). Pair again from korvane.gg/me/app.");
  EXPECT_EQ(stored, earlier);
}

TEST_F(RefreshWhoamiTest, OtherFailuresAreLoggedAtInfo) {
  // The last argument is the delay that appears as "retry in 5s". The 500 reply in the pairing
  // cases gives none and is reported with 300s.
  service.script_once("GET", "/api/upload/whoami", Reply::error(503, "", "later", 5));
  auto out = kv::refresh_whoami(kv::ApiClient(service.base()), kKey, stored);
  EXPECT_FALSE(out.state_changed);
  // A busy service is not a refusal, so the outcome carries no text and the failure shows only in
  // the log.
  EXPECT_FALSE(out.refusal);
  EXPECT_EQ(stored, earlier);
  ASSERT_FALSE(log_lines().empty());
  EXPECT_NE(log_lines().back().find("INFO  whoami: busy 503, retry in 5s: later"), std::string::npos)
      << log_lines().back();
}

}  // namespace
