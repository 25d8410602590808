// The start's raise of the open-file limit, through a fake limit setter: the hard limit where the
// system takes it, else as much as macOS allows, and never lower than the limit already in effect.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.hpp"
#include "support/fake_platform.hpp"

namespace kv {
namespace {

using platform::kOpenFilesAskedAtMost;
using platform::kUnlimitedFiles;

TEST(FileLimit, TheHardLimitOrAsMuchAsTheSystemTakes) {
  const struct {
    const char* name;
    std::optional<platform::FileLimits> limits;
    std::optional<std::uint64_t> most_taken;  // the setter refuses more; none: it takes any
    std::vector<std::uint64_t> asked;
    std::size_t in_effect;
  } cases[] = {
      {"raised to the hard limit", platform::FileLimits{256, 4096}, std::nullopt, {4096}, 4096},
      {"under an unlimited hard limit, as macOS starts apps", platform::FileLimits{256, kUnlimitedFiles},
       kOpenFilesAskedAtMost, {kOpenFilesAskedAtMost}, kOpenFilesAskedAtMost},
      {"the hard limit refused", platform::FileLimits{256, 65536}, kOpenFilesAskedAtMost,
       {65536, kOpenFilesAskedAtMost}, kOpenFilesAskedAtMost},
      {"a hard limit below the fallback, refused", platform::FileLimits{256, 4096}, 1024, {4096}, 256},
      {"the fallback refused too", platform::FileLimits{256, kUnlimitedFiles}, 1024, {kOpenFilesAskedAtMost}, 256},
      {"already at the hard limit", platform::FileLimits{1024, 1024}, std::nullopt, {}, 1024},
      {"already above the fallback", platform::FileLimits{20000, kUnlimitedFiles}, std::nullopt, {}, 20000},
      {"no limit at all", platform::FileLimits{kUnlimitedFiles, kUnlimitedFiles}, std::nullopt, {}, SIZE_MAX},
      {"limits the system does not tell", std::nullopt, std::nullopt, {}, platform::kFileLimitUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform fake;
    fake.file_limits_now = c.limits;
    fake.most_file_limit_taken = c.most_taken;
    platform::ScopedPlatform installed(fake);
    EXPECT_EQ(platform::raise_file_limit(), c.in_effect);
    EXPECT_EQ(fake.file_limit_requests, c.asked);
  }
}

}  // namespace
}  // namespace kv
