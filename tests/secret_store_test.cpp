/*
 * Checks how named secrets are stored, looked up and deleted through two backings: a JSON file
 * when KV_SECRETS_FILE is set, and the system keychain when it is not. Both fixtures put a
 * FakePlatform in place for the length of a test, so environment, keychain contents and injected
 * errors come from it, while the secrets file, its mode and its temporary sibling are real files
 * in a temporary folder. Tests act through the kv functions and then look at the bytes on disk or
 * at the fake's records. The last test stands apart and checks which texts pass as an upload key.
 */
#include "support/file_mode.hpp"
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <barrier>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using kv::testing::mode_of;
using kv::testing::ScopedUmask;

// Tests with the file backing. Member order matters: scope refers to fake and path is built from
// dir, so both must be declared first, and they are destroyed after what uses them.
class SecretFile : public ::testing::Test {
 protected:
  kv::testing::FakePlatform fake;
  kv::platform::ScopedPlatform scope{fake};
  kv::testing::TempDir dir;
  // Neither parent folder exists at the start, so a first store or delete has to create them as
  // well as the file.
  fs::path path = dir / "nested/deeper/secrets.json";

  // Sets the variables but creates no file: tests that begin with nothing stored rely on that.
  void SetUp() override {
    fake.set_env("KV_SECRETS_FILE", path.string());
    fake.set_env("KV_HOME", (dir / "home").string());  // where a WARN line goes
  }
  std::string contents() const { return kv::testing::TempDir::read(path); }
};

TEST_F(SecretFile, MissingFileReadsAsNoneAndTheFirstStoreCreatesIt) {
  ScopedUmask open_umask(0);  // the mode must not depend on a careful umask
  EXPECT_EQ(kv::get_secret(kv::kUploadKeyItem), std::nullopt);
  EXPECT_EQ(kv::read_upload_key(), std::nullopt);
  ASSERT_TRUE(kv::set_secret(kv::kUploadKeyItem, "kvu_abc"));
  EXPECT_EQ(contents(), R"({"upload-key":"kvu_abc"})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(kv::temp_sibling(path)));
  EXPECT_EQ(kv::get_secret(kv::kUploadKeyItem), "kvu_abc");
  // File backing must not put a second copy of the secret in the keychain.
  EXPECT_TRUE(fake.keychain.empty());
}

TEST_F(SecretFile, CompactSortedAndEscaped) {
  ASSERT_TRUE(kv::set_secret("upload-key", "u"));
  ASSERT_TRUE(kv::set_secret("private-key", "p\"\\\n"));
  ASSERT_TRUE(kv::set_secret("upload-key", "u2"));
  // In this raw string \n is a backslash and an n: the newline stored above has to be escaped in
  // the file, and the lookup below has to turn it back. The names come out sorted although
  // upload-key was stored first.
  EXPECT_EQ(contents(), R"({"private-key":"p\"\\\n","upload-key":"u2"})");
  EXPECT_EQ(kv::get_secret("private-key"), "p\"\\\n");
}

TEST_F(SecretFile, InvalidContentsReadAsEmptyAndAreReplaced) {
  // The file is taken whole or not at all: the second text has a good upload-key next to a null,
  // and still no key is read from it.
  const char* invalid[] = {
      R"({"upload-key":5})",
      R"({"upload-key":"u","private-key":null})",
      R"(["upload-key"])",
      R"({"upload-key":"u"} x)",
      R"({"upload-key":"u")",
      "\xEF\xBB\xBF{\"upload-key\":\"u\"}",
      "",
  };
  for (const char* text : invalid) {
    kv::testing::TempDir::write(path, text);
    EXPECT_EQ(kv::read_secrets_file(path), kv::SecretMap{}) << text;
    EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt) << text;
  }
  kv::testing::TempDir::write(path, R"({"upload-key":5})");
  ASSERT_TRUE(kv::set_secret("private-key", "p"));
  // The number that stood under upload-key is dropped, not carried into the new file.
  EXPECT_EQ(contents(), R"({"private-key":"p"})");
  // White space around the object is fine.
  kv::testing::TempDir::write(path, " \n{ \"a\" : \"1\" }\r\n\t");
  EXPECT_EQ(kv::read_secrets_file(path), (kv::SecretMap{{"a", "1"}}));
}

TEST_F(SecretFile, ADamagedFileIsKeptPrivatelyBeforeAStoreReplacesIt) {
  ScopedUmask open_umask(0);
  const fs::path broken = path.string() + ".broken";
  // A byte-order mark in front of the user's keys.
  const std::string damaged = "\xEF\xBB\xBF{\"private-key\":\"p\",\"upload-key\":\"u\"}";
  kv::testing::TempDir::write(path, damaged);
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
  EXPECT_FALSE(fs::exists(broken)) << "a lookup changes nothing";
  // Without the copy nothing is replaced.
  fs::create_directories(broken);
  // A folder now stands where the copy would go, so making the copy fails with EISDIR. The store
  // has to stop there, because going on would destroy the one place that still holds the user's
  // keys.
  auto refused = kv::set_secret("upload-key", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not keep a copy of the damaged secrets file: " + kv::errno_text(EISDIR));
  EXPECT_EQ(contents(), damaged);
  fs::remove(broken);
  ASSERT_TRUE(kv::set_secret("upload-key", "new"));
  // Byte for byte, byte-order mark included, so the keys can still be recovered by hand.
  EXPECT_EQ(kv::testing::TempDir::read(broken), damaged);
  EXPECT_EQ(mode_of(broken), 0600u);
  EXPECT_EQ(contents(), R"({"upload-key":"new"})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(broken.string() + ".tmp"));
  // The file is valid from here on: the copy stays as it is.
  ASSERT_TRUE(kv::set_secret("private-key", "p2"));
  EXPECT_EQ(kv::testing::TempDir::read(broken), damaged);
}

TEST_F(SecretFile, DeleteWritesTheRestEvenWhenNothingWasThere) {
  // Deleting from a missing file still writes one: an empty object, with the same tight mode as
  // after a store.
  kv::delete_secret("upload-key");
  EXPECT_EQ(contents(), "{}");
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(kv::set_secret("upload-key", "u"));
  ASSERT_TRUE(kv::set_secret("private-key", "p"));
  kv::delete_secret("upload-key");
  EXPECT_EQ(contents(), R"({"private-key":"p"})");
}

TEST_F(SecretFile, StoredEmptyUploadKeyCountsAsNone) {
  ASSERT_TRUE(kv::set_secret("upload-key", ""));
  // The two lookups differ here: get_secret gives back the empty text as stored, while
  // read_upload_key treats it as no key.
  EXPECT_EQ(kv::get_secret("upload-key"), "");
  EXPECT_EQ(kv::read_upload_key(), std::nullopt);
  ASSERT_TRUE(kv::set_secret("upload-key", " kvu_x \n"));
  EXPECT_EQ(kv::read_upload_key(), " kvu_x \n");  // unchanged, not trimmed
}

TEST_F(SecretFile, ModeIsTightFromCreationWhateverWasThereBefore) {
  ScopedUmask open_umask(0);
  // A temporary file left behind with loose bits, and a secrets file made loose by hand.
  kv::testing::TempDir::write(path, R"({"a":"1"})");
  ::chmod(path.c_str(), 0644);
  // The mode given to open counts only when the file is created. A leftover opened again would
  // keep 0666, and the rename would carry those bits over to the secrets file.
  kv::testing::TempDir::write(kv::temp_sibling(path), "left over");
  ::chmod(kv::temp_sibling(path).c_str(), 0666);
  ASSERT_TRUE(kv::set_secret("b", "2"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(contents(), R"({"a":"1","b":"2"})");
  EXPECT_FALSE(fs::exists(kv::temp_sibling(path)));
  // The file before the rename, its folder after.
  EXPECT_EQ(fake.fsynced, (std::vector<fs::path>{fs::weakly_canonical(kv::temp_sibling(path)),
                                                  fs::weakly_canonical(path.parent_path())}));
}

TEST_F(SecretFile, AnInterruptedWriteLeavesTheOldFileReadable) {
  // What a crash between writing and renaming leaves: the old file and a half temporary one.
  ASSERT_TRUE(kv::set_secret("private-key", "p"));
  // Cut off in the middle of a value. A lookup must not turn to this file, and the next store must
  // replace it rather than fail on it or add to it.
  kv::testing::TempDir::write(kv::temp_sibling(path), R"({"private-key":"hal)");
  EXPECT_EQ(kv::get_secret("private-key"), "p");
  ASSERT_TRUE(kv::set_secret("upload-key", "u"));
  EXPECT_EQ(contents(), R"({"private-key":"p","upload-key":"u"})");
}

TEST_F(SecretFile, AFailedFlushKeepsTheOldFile) {
  ASSERT_TRUE(kv::set_secret("private-key", "p"));
  // Set after the first store, so that one succeeds and only the second fails. The flush comes
  // before the rename, which is why the old contents are still in place.
  fake.fsync_error = "Input/output error";
  auto stored = kv::set_secret("upload-key", "u");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Input/output error");
  EXPECT_EQ(contents(), R"({"private-key":"p"})");
  EXPECT_FALSE(fs::exists(kv::temp_sibling(path)));
}

// The last extension is replaced by .tmp, or .tmp is added where there is none: a.b.json gives
// a.b.tmp, not a.tmp.
TEST_F(SecretFile, TemporarySiblingNames) {
  for (const auto& [target, temp] : std::vector<std::pair<std::string, std::string>>{
           {"secrets.json", "secrets.tmp"}, {"secrets", "secrets.tmp"}, {"a.b.json", "a.b.tmp"}}) {
    fs::path file = dir / "names" / target;
    fake.set_env("KV_SECRETS_FILE", file.string());
    fs::create_directories(file.parent_path());
    // Put there beforehand to prove the name: a store that used another temporary name would leave
    // this file behind, and the check at the end of the loop would find it.
    kv::testing::TempDir::write(file.parent_path() / temp, "x");
    ::chmod((file.parent_path() / temp).c_str(), 0666);
    ScopedUmask open_umask(0);
    ASSERT_TRUE(kv::set_secret("k", "v"));
    EXPECT_EQ(mode_of(file), 0600u) << target;
    EXPECT_FALSE(fs::exists(file.parent_path() / temp)) << target;  // the sibling was used and renamed
  }
}

TEST_F(SecretFile, WriteErrorsAreTheSystemTexts) {
  // A regular file where the parent folder belongs.
  kv::testing::TempDir::write(dir / "blocker", "x");
  // The parent of this path is a regular file, so the folder for the secrets cannot be made.
  fake.set_env("KV_SECRETS_FILE", (dir / "blocker/secrets.json").string());
  auto stored = kv::set_secret("k", "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kv::errno_text(ENOTDIR));
  // An empty path is file backing too; nothing lands in the working folder.
  fake.set_env("KV_SECRETS_FILE", "");
  EXPECT_EQ(kv::get_secret("k"), std::nullopt);
  EXPECT_FALSE(kv::set_secret("k", "v"));
  EXPECT_TRUE(fake.keychain.empty());
}

TEST_F(SecretFile, AnUnreadableFileIsNeverOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser from reading";
  const std::string original = R"({"private-key":"p"})";
  kv::testing::TempDir::write(path, original);
  ::chmod(path.c_str(), 0);
  // get_secret turns a read error into absence, while lookup_secret reports it. A store needs that
  // difference: taking the file for empty would overwrite the keys it could not read.
  EXPECT_EQ(kv::get_secret("private-key"), std::nullopt);
  EXPECT_EQ(kv::lookup_secret("private-key").has_value(), false);
  auto stored = kv::set_secret("upload-key", "u");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "could not read the secrets file: " + kv::errno_text(EACCES));
  // delete_secret gives no result to check, so whether it left the file alone shows only in the
  // contents, read once the mode is restored.
  kv::delete_secret("private-key");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(contents(), original);
}

TEST_F(SecretFile, APathThatCannotBeReadIsAnErrorNotAbsence) {
  fs::create_directories(path);  // a folder where the file belongs
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
  // Unlike a missing file, which is plain absence, a folder at this path is an error, and the
  // store below must fail with the same text.
  auto looked = kv::lookup_secret("upload-key");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), "could not read the secrets file: " + kv::errno_text(EISDIR));
  auto stored = kv::set_secret("upload-key", "u");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), looked.error());
  kv::delete_secret("upload-key");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(kv::temp_sibling(path)));
}

// A store keeps the names already in the file, so reading, adding and writing back must happen as
// one step. If two threads overlapped, the later write would drop the other's name.
TEST_F(SecretFile, ConcurrentStoresLoseNothing) {
  constexpr int kThreads = 8, kEach = 10;
  // Holds the threads until all 8 are running, so that their stores really compete.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto r = kv::set_secret(fmt::format("s{}-{}", t, i), "v");
        // A failure here ends only this thread's lambda; it is still recorded, and the other
        // threads go on.
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& th : threads) th.join();
  // The names run from s0-0 to s7-9 with no duplicates, so 8 * 10 stores must leave 80 entries.
  EXPECT_EQ(kv::read_secrets_file(path).size(), static_cast<std::size_t>(kThreads * kEach));
}

// The variable is read again for each call and nothing is remembered between calls: the same name
// gives a different answer as soon as the variable changes, and the value in the file outlives the
// switch to the keychain and back.
TEST_F(SecretFile, BackingIsChosenAtEveryCall) {
  ASSERT_TRUE(kv::set_secret("upload-key", "in-file"));
  fake.unset_env("KV_SECRETS_FILE");
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
  ASSERT_TRUE(kv::set_secret("upload-key", "in-keychain"));
  EXPECT_EQ((fake.keychain[{std::string(kv::kBundleId), "upload-key"}]), "in-keychain");
  fake.set_env("KV_SECRETS_FILE", path.string());
  EXPECT_EQ(kv::get_secret("upload-key"), "in-file");
  const fs::path other = dir / "other.json";
  fake.set_env("KV_SECRETS_FILE", other.string());
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
}

// Tests with the keychain backing, chosen simply because KV_SECRETS_FILE is not set in the fake.
// As above, fake must be declared before scope.
class SecretKeychain : public ::testing::Test {
 protected:
  kv::testing::FakePlatform fake;
  kv::platform::ScopedPlatform scope{fake};
  // Creates an empty item when there is none, as operator[] on a map does, so check the size or
  // emptiness of the keychain before calling this.
  std::string& item(const std::string& name) { return fake.keychain[{std::string(kv::kBundleId), name}]; }
};

TEST_F(SecretKeychain, ReadsAndStoresUnderTheBundleId) {
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
  ASSERT_TRUE(kv::set_secret("upload-key", "kvu_1"));
  ASSERT_TRUE(kv::set_secret("upload-key", "kvu_2"));
  // The second store updates the item instead of adding another.
  EXPECT_EQ(fake.keychain.size(), 1u);
  EXPECT_EQ(item("upload-key"), "kvu_2");
  EXPECT_EQ(kv::get_secret("upload-key"), "kvu_2");
  EXPECT_EQ(kv::read_upload_key(), "kvu_2");
  kv::delete_secret("upload-key");
  EXPECT_TRUE(fake.keychain.empty());
  kv::delete_secret("upload-key");  // an item that is not there: nothing to report
}

TEST_F(SecretKeychain, ReadFailuresAreAbsence) {
  item("upload-key") = "\xff\xfe";
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);  // not UTF-8
  item("upload-key") = "kvu_1";
  // The item itself is valid again, so the absence below comes from the failed lookup alone.
  fake.keychain_find_error = "The user name or passphrase you entered is not correct.";
  EXPECT_EQ(kv::get_secret("upload-key"), std::nullopt);
  EXPECT_EQ(kv::read_upload_key(), std::nullopt);
}

TEST_F(SecretKeychain, ErrorTexts) {
  fake.keychain_store_error = "A required entitlement isn't present.";
  auto stored = kv::set_secret("upload-key", "kvu_1");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "could not save to the system keychain: A required entitlement isn't present.");
  // A handle that cannot be made gives its own text, unwrapped.
  auto entry = kv::keychain_entry_for("");
  ASSERT_FALSE(entry);
  auto no_name = kv::set_secret("", "x");
  ASSERT_FALSE(no_name);
  // Compared with the handle's own error instead of a fixed text, which shows that the keychain
  // prefix seen above is not added.
  EXPECT_EQ(no_name.error(), entry.error());
  fake.keychain_delete_error = "The specified item could not be found in the keychain.";
  kv::delete_secret("upload-key");  // ignored
}

TEST_F(SecretKeychain, EntryNamesTheItem) {
  auto entry = kv::keychain_entry_for("private-key");
  ASSERT_TRUE(entry);
  // Service and account are the same pair that item() uses as its key in the fake.
  EXPECT_EQ(entry->service, kv::kBundleId);
  EXPECT_EQ(entry->account, "private-key");
  EXPECT_TRUE(fake.keychain.empty());  // making the handle touches nothing
}

// A key is the prefix followed by 43 characters from letters, digits, - and _, 47 bytes in all,
// with white space allowed around it but not inside.
TEST(UploadKeyShape, Cases) {
  const std::string prefix(kv::kUploadKeyPrefix);
  // 26 capitals, 14 small letters and 3 others make 43, with both permitted signs among them.
  const std::string body43 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn-_9";
  ASSERT_EQ(body43.size(), 43u);
  std::string upper_prefix = prefix;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper_prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed_prefix = prefix;
  mixed_prefix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed_prefix[0])));
  struct Case {
    std::string text;
    bool ok;
  };
  // Most rejected texts are wrong in one way only. The one with a space inside has 20 + 1 + 22 =
  // 43 characters after the prefix, and xyz_ is as long as the real prefix, so a check of length
  // alone would let both through.
  const Case cases[] = {
      {prefix + body43, true},
      {" \t\n" + prefix + body43 + "\r\n", true},
      {"\u3000" + prefix + body43 + "\u00a0\u2029", true},  // Unicode white space
      {prefix + body43.substr(0, 42), false},                // 46
      {prefix + body43 + "A", false},                        // 48
      {prefix + body43.substr(0, 42) + "+", false},
      {prefix + body43.substr(0, 42) + "/", false},
      {prefix + body43.substr(0, 42) + "=", false},
      {prefix + "\u00e9" + body43.substr(0, 41), false},     // 47 bytes, not ASCII
      {prefix + body43.substr(0, 20) + " " + body43.substr(21), false},
      {upper_prefix + body43, false},
      {mixed_prefix + body43, false},
      {"\u200b" + prefix + body43, false},                   // zero-width space is not white space
      {"xyz_" + body43, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::looks_like_upload_key(c.text), c.ok) << c.text;
}

}  // namespace
