// The reader for files the user names to be read whole, however large: no cap on the size, but
// the same refusal of what is not a regular file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReadFileWhole, AnySizeButOnlyRegularFiles) {
  const Result<std::string> not_regular = fail(std::string(kNotRegularFileText));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"regular", [](auto& p) { TempDir::write(p, "a\nb"); }, "a\nb"},
      {"empty", [](auto& p) { TempDir::write(p, ""); }, ""},
      {"missing", [](auto&) {}, fail(errno_text(ENOENT))},
      {"folder", [](auto& p) { fs::create_directories(p); }, fail(errno_text(EISDIR))},
      {"named pipe", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, not_regular},
      {"link to a named pipe",
       [](auto& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       not_regular},
      {"device", [](auto& p) { fs::create_symlink("/dev/zero", p); }, not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "file";
    c.make(p);
    EXPECT_EQ(read_file_whole(p), c.expected);
  }
}

// One byte past what read_file takes by default: read whole, into a buffer of exactly its size.
TEST(ReadFileWhole, BeyondTheDefaultCap) {
  TempDir dir;
  const fs::path p = dir / "large";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReadFileCap)), 0);
  ASSERT_EQ(::pwrite(fd, "\n", 1, 0), 1);
  ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(kReadFileCap)), 1);
  ::close(fd);
  ASSERT_EQ(read_file(p), fail(std::string(kTooLargeText)));
  const auto whole = read_file_whole(p);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), kReadFileCap + 1);
  EXPECT_EQ(whole->capacity(), kReadFileCap + 1);
  EXPECT_EQ(whole->front(), '\n');
  EXPECT_EQ(whole->back(), 'x');
}

}  // namespace
}  // namespace kv
