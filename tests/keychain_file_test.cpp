#include "support/file_mode.hpp"
#include "platform/keychain_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kv::platform::KeychainFile;

using kv::testing::mode_of;
using kv::testing::ScopedUmask;

// The looked-up value of a lookup that must have succeeded.
std::optional<std::string> value(const kv::Result<std::optional<std::string>>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

class KeychainFileTest : public ::testing::Test {
 protected:
  kv::testing::FakePlatform fake;  // write_file_atomic flushes through the platform
  kv::platform::ScopedPlatform scope{fake};
  kv::testing::TempDir dir;
  KeychainFile keychain{dir / "share/korvane"};
};

TEST(KeychainFolder, DefaultPlace) {
  EXPECT_EQ(kv::platform::default_keychain_folder(std::string("/x/data"), fs::path("/home/u")), fs::path("/x/data/korvane"));
  EXPECT_EQ(kv::platform::default_keychain_folder(std::nullopt, fs::path("/home/u")),
            fs::path("/home/u/.local/share/korvane"));
  // Empty or relative values are ignored, as the base-directory rules say.
  EXPECT_EQ(kv::platform::default_keychain_folder(std::string(""), fs::path("/home/u")),
            fs::path("/home/u/.local/share/korvane"));
  EXPECT_EQ(kv::platform::default_keychain_folder(std::string("rel"), fs::path("/home/u")),
            fs::path("/home/u/.local/share/korvane"));
  EXPECT_EQ(kv::platform::default_keychain_folder(std::nullopt, std::nullopt), std::nullopt);
  // So is a home that is not an absolute path: the folder would be below the working folder.
  EXPECT_EQ(kv::platform::default_keychain_folder(std::nullopt, fs::path("")), std::nullopt);
  EXPECT_EQ(kv::platform::default_keychain_folder(std::nullopt, fs::path("rel")), std::nullopt);
}

TEST_F(KeychainFileTest, StoreFindRemove) {
  EXPECT_EQ(value(keychain.find("svc", "upload-key")), std::nullopt);  // no file yet
  ASSERT_TRUE(keychain.store("svc", "upload-key", "u1"));
  ASSERT_TRUE(keychain.store("svc", "private-key", "p"));
  ASSERT_TRUE(keychain.store("other", "upload-key", "o"));
  ASSERT_TRUE(keychain.store("svc", "upload-key", "u2"));
  EXPECT_EQ(value(keychain.find("svc", "upload-key")), "u2");
  EXPECT_EQ(value(keychain.find("other", "upload-key")), "o");
  EXPECT_EQ(value(keychain.find("svc", "nothing")), std::nullopt);
  EXPECT_EQ(kv::testing::TempDir::read(keychain.file()),
            R"({"other":{"upload-key":"o"},"svc":{"private-key":"p","upload-key":"u2"}})");

  ASSERT_TRUE(keychain.remove("other", "upload-key"));
  EXPECT_FALSE(keychain.remove("other", "upload-key"));  // as the keychain reports a missing item
  EXPECT_EQ(kv::testing::TempDir::read(keychain.file()), R"({"svc":{"private-key":"p","upload-key":"u2"}})");
  // Another instance on the same folder sees the same items.
  EXPECT_EQ(value(KeychainFile(keychain.folder()).find("svc", "private-key")), "p");
}

TEST_F(KeychainFileTest, PrivateFromCreation) {
  ScopedUmask open_umask(0);
  ASSERT_TRUE(keychain.store("svc", "a", "1"));
  EXPECT_EQ(mode_of(keychain.folder()), 0700u);
  EXPECT_EQ(mode_of(keychain.file()), 0600u);
  EXPECT_FALSE(fs::exists(kv::temp_sibling(keychain.file())));
  // The file before the rename, its folder after.
  EXPECT_EQ(fake.fsynced, (std::vector<fs::path>{fs::weakly_canonical(kv::temp_sibling(keychain.file())),
                                                  fs::weakly_canonical(keychain.folder())}));
  // A folder made loose by hand is tightened, a loose file replaced by a private one.
  ::chmod(keychain.folder().c_str(), 0755);
  ::chmod(keychain.file().c_str(), 0644);
  ASSERT_TRUE(keychain.store("svc", "b", "2"));
  EXPECT_EQ(mode_of(keychain.folder()), 0700u);
  EXPECT_EQ(mode_of(keychain.file()), 0600u);
}

TEST_F(KeychainFileTest, ADamagedFileIsAnErrorAndIsNeverOverwritten) {
  for (const std::string& damaged : {std::string("{\"svc\":{\"a\":\"1\""), std::string("{\"svc\":\"flat\"}"),
                                    std::string("{\"svc\":{\"a\":1}}"), std::string("[]")}) {
    kv::testing::TempDir::write(keychain.file(), damaged);
    auto found = keychain.find("svc", "a");
    ASSERT_FALSE(found) << damaged;
    EXPECT_EQ(found.error(), "the keychain file " + keychain.file().string() + " is damaged");
    EXPECT_FALSE(keychain.store("svc", "b", "2"));
    EXPECT_FALSE(keychain.remove("svc", "a"));
    EXPECT_EQ(kv::testing::TempDir::read(keychain.file()), damaged);
  }
}

TEST_F(KeychainFileTest, AnUnreadableFileIsAnError) {
  fs::create_directories(keychain.file());  // a folder where the file belongs
  auto found = keychain.find("svc", "a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "could not read the keychain file " + keychain.file().string() + ": " + kv::errno_text(EISDIR));
  EXPECT_FALSE(keychain.store("svc", "a", "1"));
}

TEST_F(KeychainFileTest, RefusesWhatJsonCannotCarry) {
  EXPECT_FALSE(keychain.store("svc", "a", "\xff"));
  EXPECT_FALSE(fs::exists(keychain.file()));
}

}  // namespace

namespace {

// The host looks its keychain folder up at every use; a change of folder on one thread must not
// pull the stand-in away from another thread that is still using it.
TEST(HostKeychain, AChangeOfFolderWhileInUseIsSafe) {
  kv::testing::TempDir dir;
  const std::string first = (dir / "first").string(), second = (dir / "second").string();
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // Set before the threads start, so later changes replace the value without growing the environment.
  ::setenv("XDG_DATA_HOME", first.c_str(), 1);
  kv::platform::Platform& host = kv::platform::host();
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i)
    users.emplace_back([&, i] {
      const std::string account = "a" + std::to_string(i);
      while (!stop.load()) {
        (void)host.keychain_store("svc", account, "secret");
        (void)host.keychain_find("svc", account);
      }
    });
  for (int flip = 0; flip < 400; ++flip) {
    ::setenv("XDG_DATA_HOME", (flip % 2 ? first : second).c_str(), 1);
    // A store of its own in each folder, so both exist however the other threads were scheduled.
    EXPECT_TRUE(host.keychain_store("svc", "main", "secret"));
  }
  stop = true;
  for (auto& t : users) t.join();
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(fs::exists(fs::path(first) / "korvane"));
  EXPECT_TRUE(fs::exists(fs::path(second) / "korvane"));
}

}  // namespace
