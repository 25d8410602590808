// The app home folder, the app log with its ring and rotation, and the small file operations.
#include <gtest/gtest.h>
#include <unistd.h>


#include "settings/home.hpp"
#include "settings/log.hpp"
#include "support/app_home.hpp"
#include "support/regex_match.hpp"

namespace kv {
namespace {

using testing::AppHomeTest;
using testing::FakePlatform;
using testing::TempDir;

// The order of lookup is checked step by step: KV_HOME comes first and is used as it stands, then
// an absolute home gets the Library path appended, and with neither the result is ".korvane",
// relative to the working folder.
TEST(AppHome, WhereTheFolderIs) {
  FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  fake.home = "/Users/mira";
  EXPECT_EQ(app_home_dir(), std::filesystem::path("/Users/mira/Library/Application Support/Korvane"));
  // The home is still /Users/mira here, so this shows KV_HOME winning. The relative value comes
  // back as given, not made absolute.
  fake.set_env("KV_HOME", "rel/home");
  EXPECT_EQ(app_home_dir(), std::filesystem::path("rel/home"));
  fake.set_env("KV_HOME", "");
  EXPECT_EQ(app_home_dir(), std::filesystem::path(""));
  fake.unset_env("KV_HOME");
  fake.home.reset();
  EXPECT_EQ(app_home_dir(), std::filesystem::path(".korvane"));
  // An empty or relative HOME is no home folder either.
  for (const char* home : {"", "rel", "rel/mira"}) {
    fake.home = home;
    EXPECT_EQ(app_home_dir(), std::filesystem::path(".korvane")) << home;
  }
}

// The log tests take home(), the test's own folder, and the fake platform from AppHomeTest.
class AppLog : public ::testing::Test, public AppHomeTest {};

// The level is padded to five characters before the separating space, so INFO and WARN are
// followed by two spaces, ERROR by one, and the messages line up.
TEST_F(AppLog, LineFormat) {
  EXPECT_EQ(format_log_line("2026-12-15 10:00:00", kInfo, "hello"), "2026-12-15 10:00:00 INFO  hello");
  EXPECT_EQ(format_log_line("2026-12-15 10:00:00", kWarn, "w"), "2026-12-15 10:00:00 WARN  w");
  EXPECT_EQ(format_log_line("2026-12-15 10:00:00", kError, "e"), "2026-12-15 10:00:00 ERROR e");

  // log_line stamps the current time, so the file is matched by pattern. A newline inside a
  // message is written as it is: the second call makes two lines in the file but a single entry in
  // the ring.
  log_line(kInfo, "hello");
  log_line(kError, "two\nlines");
  const std::string text = TempDir::read(home() / "app.log");
  EXPECT_TRUE(testing::full_match(text, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  hello\n)"
                                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR two\nlines\n)"))
      << text;
  auto ring = lock_log_ring();
  ASSERT_FALSE(ring.lines.empty());
  EXPECT_TRUE(ring.lines.back().ends_with("ERROR two\nlines"));
}

TEST_F(AppLog, RingKeepsTheLast300Lines) {
  // One line more than the ring holds: "ring 1" falls out and "ring 2" becomes the front. Lines
  // left by earlier tests are pushed out too, so the result doesn't depend on test order.
  for (int i = 1; i <= 301; ++i) log_line(kInfo, "ring " + std::to_string(i));
  auto ring = lock_log_ring();
  ASSERT_EQ(ring.lines.size(), 300u);
  EXPECT_TRUE(ring.lines.front().ends_with("INFO  ring 2"));
  EXPECT_TRUE(ring.lines.back().ends_with("INFO  ring 301"));
}

// The size is tested before a line is written, and only a file above the limit rotates. The first
// line therefore still goes into the full file; the second finds it too large, moves it over
// app.log.1 and starts a new app.log.
TEST_F(AppLog, RotatesOnlyPastOneMebibyte) {
  const auto log = home() / "app.log";
  const auto old = home() / "app.log.1";
  TempDir::write(old, "older generation\n");
  TempDir::write(log, std::string(kLogRotateBytes, 'x'));
  log_line(kInfo, "at the limit");
  EXPECT_EQ(TempDir::read(old), "older generation\n");
  EXPECT_GT(std::filesystem::file_size(log), kLogRotateBytes);

  log_line(kInfo, "past the limit");
  // Every time stamp has the same length, so a fixed one gives the right size: 38 characters for
  // the line and 1 for its newline.
  EXPECT_EQ(std::filesystem::file_size(old),
            kLogRotateBytes + format_log_line("2026-12-15 10:00:00", kInfo, "at the limit").size() + 1);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("INFO  past the limit"));
}

TEST_F(AppLog, EchoesToStandardErrorWhenAsked) {
  ::testing::internal::CaptureStderr();
  log_line(kInfo, "quiet");
  // The variable is set between two calls and acts on the second, so it is looked up at each
  // log_line.
  fake.set_env("KV_LOG_STDERR", "");
  log_line(kWarn, "loud");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_TRUE(err.ends_with("WARN  loud\n")) << err;
}

TEST_F(AppLog, CreatesTheHomeFolderAndSurvivesAnUnwritableOne) {
  fake.set_env("KV_HOME", (home() / "a/b").string());
  log_line(kInfo, "made");
  EXPECT_TRUE(std::filesystem::exists(home() / "a/b/app.log"));
  // A regular file stands where a folder is needed, so app.log can't be created. log_line must
  // carry on and still fill the ring.
  TempDir::write(home() / "file", "x");
  fake.set_env("KV_HOME", (home() / "file/below").string());
  log_line(kInfo, "lost for the file only");
  auto ring = lock_log_ring();
  EXPECT_TRUE(ring.lines.back().ends_with("lost for the file only"));
}

TEST(FileOps, NamesEndingInJsonGzOnly) {
  TempDir dir;
  for (const char* name : {"a.json.gz", "b.json.gz.tmp", "c.subject", "D.JSON.GZ", "e.json"})
    TempDir::write(dir / name, "x");
  // Only the name counts, so a folder with the right ending is listed too.
  std::filesystem::create_directories(dir / "sub.json.gz");
  auto names = file_names_in(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json.gz", "sub.json.gz"}));
  EXPECT_TRUE(file_names_in(dir / "missing").empty());

  EXPECT_TRUE(ensure_dir(dir / "x/y/z"));
  // A folder that already exists counts as success.
  EXPECT_TRUE(ensure_dir(dir / "x/y/z"));
  EXPECT_FALSE(ensure_dir(dir / "a.json.gz/y"));
  EXPECT_TRUE(path_exists(dir / "x"));
  // path_exists follows links, so a link whose target is missing doesn't exist.
  std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
  EXPECT_FALSE(path_exists(dir / "broken"));
  TempDir::write(dir / "to", "old");
  // The rename replaces an existing target. It also uses up the source, which is why the same call
  // fails the second time.
  ASSERT_TRUE(rename_file(dir / "e.json", dir / "to"));
  EXPECT_EQ(TempDir::read(dir / "to"), "x");
  EXPECT_FALSE(rename_file(dir / "e.json", dir / "to"));
}

}  // namespace
}  // namespace kv
