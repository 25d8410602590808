// The built app over a game tree with named pipes and a link to /dev/zero where game files
// belong: it passes them over as unreadable files, uploads the rest, stays small and keeps running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "support/app_end_to_end.hpp"

namespace kv {
namespace {

using testing::TempDir;
using testing::Upload;

// The process's peak resident memory in KiB, 0 when it cannot be read.
std::size_t peak_memory_kib(pid_t pid) {
  const std::string status = TempDir::read(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The installation's name does not tell its flavour, so the app reads its .flavor.info.
class HostileGameFiles : public testing::AppEndToEndTest {
 protected:
  HostileGameFiles() : AppEndToEndTest("_retail_") {}
};

TEST_F(HostileGameFiles, ArePassedOverAndTheRestIsUploaded) {
  // The app installs no addon of its own here, so the pipe stays where the TOC belongs.
  Settings s = load_settings_at(dir.path() / "home/settings.json");
  s.install_kv_stats = false;
  s.install_kv_speed = false;
  TempDir::write(dir.path() / "home/settings.json", serialize_settings(s));
  write_stats(TempDir::read(testing::kStatsFixture));
  ASSERT_EQ(::mkfifo((client_folder() / ".flavor.info").c_str(), 0644), 0);
  const auto toc = client_folder() / "Interface/AddOns/VI-Divav/VI-Divav.toc";
  std::filesystem::create_directories(toc.parent_path());
  ASSERT_EQ(::mkfifo(toc.c_str(), 0644), 0);
  std::filesystem::create_directories(stats_path("ZERO").parent_path());
  std::filesystem::create_symlink("/dev/zero", stats_path("ZERO"));

  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return files_in("") == 0 && files_in("sent") > 0; }, std::chrono::seconds(60)))
      << TempDir::read(dir.path() / "home/app.log");
  const std::set<Upload> expected = expected_documents();
  ASSERT_TRUE(wait_until([&] { return uploads().size() >= expected.size(); }, std::chrono::seconds(30)));
  const auto sent = uploads();
  EXPECT_EQ(std::set<Upload>(sent.begin(), sent.end()), expected);

  // The pipe gave no flavour, so the saved data did; the pipe gave no addon version.
  const auto reports = service.requests_to("/api/upload/installed");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().json()["installed"],
            Json::parse(R"([{"addons":{"VA-Dodov":null,"VI-Divav":null},"flavor":"forever"}])"));

  EXPECT_EQ(app->wait_for(std::chrono::milliseconds(0)), std::nullopt) << "still running";
  const std::size_t peak = peak_memory_kib(app->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 200u * 1024) << "KiB at the peak";
  quit(*app);
}

}  // namespace
}  // namespace kv
