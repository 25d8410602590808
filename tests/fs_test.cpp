// The file helpers: reads that take only regular files of bounded size, and the atomic writer's
// flush of the folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file of that declared size holding no data: reading it would give zeros for ever so long.
void make_sparse(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ReadFile, OnlyRegularFilesWithinTheCap) {
  const Result<std::string> not_regular = fail(std::string(kNotRegularFileText));
  const Result<std::string> too_large = fail(std::string(kTooLargeText));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::size_t cap;
    Result<std::string> whole;    // read_file(path, cap)
    Result<std::string> limited;  // read_file_limited(path, cap)
  };
  const Case cases[] = {
      {"regular", [](auto& p) { TempDir::write(p, "hello"); }, 16, "hello", "hello"},
      {"empty", [](auto& p) { TempDir::write(p, ""); }, 16, "", ""},
      {"at the cap", [](auto& p) { TempDir::write(p, "0123456789abcdef"); }, 16, "0123456789abcdef",
       "0123456789abcdef"},
      {"one byte past the cap", [](auto& p) { TempDir::write(p, "0123456789abcdefg"); }, 16, too_large,
       "0123456789abcdef"},
      // Declared far beyond the cap: refused on its size, and nothing is reserved from it.
      {"sparse, declared 1 TiB", [](auto& p) { make_sparse(p, off_t{1} << 40); }, 16, too_large,
       std::string(16, '\0')},
      // Declares 0 bytes and holds more, as a file growing after the size was taken would.
      {"declared size too small", [](auto& p) { fs::create_symlink("/proc/sys/kernel/ostype", p); }, 4, too_large,
       "Linu"},
      {"declared size too small, within the cap", [](auto& p) { fs::create_symlink("/proc/sys/kernel/ostype", p); },
       16, "Linux\n", "Linux\n"},
      {"named pipe", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 16, not_regular, not_regular},
      {"link to a named pipe",
       [](auto& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       16, not_regular, not_regular},
      {"link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); }, 16, not_regular, not_regular},
      {"folder", [](auto& p) { fs::create_directory(p); }, 16, fail(errno_text(EISDIR)), fail(errno_text(EISDIR))},
      {"missing", [](auto&) {}, 16, fail(errno_text(ENOENT)), fail(errno_text(ENOENT))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "VI-Divav.lua";
    c.make(p);
    EXPECT_EQ(read_file(p, c.cap), c.whole);
    EXPECT_EQ(read_file_limited(p, c.cap), c.limited);
  }
}

TEST(ReadFile, DefaultCapRefusesALargerFileOnItsDeclaredSize) {
  TempDir dir;
  const fs::path p = dir / "VI-Divav.lua";
  make_sparse(p, static_cast<off_t>(kReadFileCap) + 1);
  EXPECT_EQ(read_file(p), Result<std::string>(fail(std::string(kTooLargeText))));
}

TEST(WriteFileAtomic, FolderFlushedAfterTheFile) {
  testing::FakePlatform fake;
  platform::ScopedPlatform scope(fake);
  TempDir dir;
  // As the system names the open files.
  const fs::path target = fs::canonical(dir.path()) / "home/state.json";
  TempDir::write(target, "old");
  AtomicWriteOptions options;
  options.fsync = true;
  options.fsync_folder = true;
  const std::string bytes(100000, 'x');
  ASSERT_TRUE(write_file_atomic(target, bytes, options));
  EXPECT_EQ(TempDir::read(target), bytes);
  EXPECT_EQ(fake.fsynced, (std::vector<fs::path>{temp_sibling(target), target.parent_path()}));
}

}  // namespace
}  // namespace kv
