// The built app loses its home to another process while it works: however the loss comes, whatever
// its engine is doing, however its links came and whoever holds the home now, it ends within its
// bound, every link it took reaches the holder once (or its log and notice say how many could
// not), and with a holder that writes nothing it changes nothing in the home or the game's
// folders but its own lines in app.log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "app/control_client.hpp"
#include "app/home_lock.hpp"
#include "core/constants.hpp"
#include "platform/platform.hpp"
#include "support/app_end_to_end.hpp"
#include "support/child.hpp"
#include "support/korvane_process.hpp"
#include "support/running_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::Reply;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

enum class How { LockDeleted, LockReplaced, MovedBackWithControl, MovedBackWithoutControl };
enum class Doing { Upload, Download, Dialog, Idle };
enum class Via { Forward, Menu, Both };
enum class Holder { ThisBuild, Earlier, Silent };

struct LossRow {
  How how;
  Doing doing;
  Via via;
  Holder holder;
};

std::string name_of(const LossRow& r) {
  static const char* how[] = {"LockDeleted", "LockReplaced", "MovedBackWithControl", "MovedBackWithoutControl"};
  static const char* doing[] = {"Upload", "Download", "Dialog", "Idle"};
  static const char* via[] = {"Forward", "Menu", "Both"};
  static const char* holder[] = {"ThisBuild", "Earlier", "Silent"};
  return fmt::format("{}_{}_{}_{}", how[static_cast<int>(r.how)], doing[static_cast<int>(r.doing)],
                     via[static_cast<int>(r.via)], holder[static_cast<int>(r.holder)]);
}
void PrintTo(const LossRow& r, std::ostream* os) { *os << name_of(r); }

// Links the engine handles at once without the network, and says so in the log.
constexpr std::string_view kForwardedLink = "korvane://pair?key=forwarded";
constexpr std::string_view kMenuLink = "korvane://pair?key=from-the-menu";
constexpr std::string_view kIgnoredLine = "WARN  ignored link: that pairing link has no valid upload key";

// Every entry below the folder: its kind, size and time.
using Listing = std::map<std::string, std::tuple<int, std::uintmax_t, std::int64_t>>;
void list_into(Listing& out, const fs::path& root, const std::string& label) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out[label + "/" + fs::relative(it->path(), root).string()] = {static_cast<int>(st.st_mode & S_IFMT),
                                                                 S_ISDIR(st.st_mode) ? 0 : st.st_size, ns};
  }
}

class HomeLost : public testing::AppEndToEndTest, public ::testing::WithParamInterface<LossRow> {
 protected:
  fs::path home() const { return dir.path() / "home"; }
  std::string log() const { return TempDir::read(home() / "app.log"); }
  Json control() const {
    Json c = Json::parse(TempDir::read(home() / "control.json"), nullptr, false);
    return c.is_object() ? c : Json::object();
  }
  // The app with its dialogs shown by a stand-in that records them; the one the pairing link
  // asks about an upload key already in use stays open, as one the user leaves alone.
  std::map<std::string, std::string> app_env() const {
    auto e = env();
    e["LD_PRELOAD"] = KV_DIALOG_STAND_IN_LIBRARY;
    const char* asan = std::getenv("ASAN_OPTIONS");
    e["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    e["KV_DIALOG_STAND_IN"] = (dir.path() / "dialog").string();
    e["KV_DIALOG_RECORD"] = (dir.path() / "dialogs.txt").string();
    return e;
  }
  void write_dialog_stand_in() const {
    TempDir::write(dir.path() / "dialog",
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> \"$KV_DIALOG_RECORD\"\n"
                   "case \"$*\" in *\"already paired\"*) exec sleep 30 ;; esac\n"
                   "echo 'button returned:OK'\n");
    fs::permissions(dir.path() / "dialog", fs::perms::owner_all);
  }
  std::string dialogs() const { return TempDir::read(dir.path() / "dialogs.txt"); }
  // A second start that hands the link over; the running copy answered it.
  void forward(std::string_view link) {
    Child start(KV_BINARY_PATH, {std::string(link)}, env());
    EXPECT_EQ(start.wait_for(60s), 0) << start.err();
  }
  // The system opens the link with the running app: its menu takes it.
  void through_the_menu(Child& app, std::string_view link) {
    app.write_stdin(fmt::format("open {}\n", link));
    // The menu's thread hands it to the engine at once.
    std::this_thread::sleep_for(500ms);
  }
  Listing listing() const {
    Listing out;
    list_into(out, home(), "home");
    list_into(out, dir.path() / "games", "games");
    out.erase("home/app.log");
    return out;
  }

  // Makes the home another process's (this test's) and gives that lock.
  platform::InstanceLock take_the_home(How how) {
    const fs::path lock_file = home() / "instance.lock";
    switch (how) {
      case How::LockDeleted:
        fs::remove(lock_file);
        return platform::host().lock_instance_file(lock_file);
      case How::LockReplaced: {
        TempDir::write(home() / "other.lock", "");
        auto lock = platform::host().lock_instance_file(home() / "other.lock");
        fs::rename(home() / "other.lock", lock_file);
        return lock;
      }
      case How::MovedBackWithControl:
      case How::MovedBackWithoutControl: {
        const fs::path aside = dir.path() / "home-aside";
        fs::rename(home(), aside);
        fs::copy(aside, home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (how == How::MovedBackWithoutControl) fs::remove(home() / "control.json");
        return platform::host().lock_instance_file(lock_file);
      }
    }
    return {};
  }
  void name_the_holder(testing::TestService& service, int pid) const {
    TempDir::write(home() / "control.json", fmt::format(R"({{"pid": {}, "port": {}, "token": "holder-token"}})", pid,
                                                        service.port()));
  }
};

TEST_P(HomeLost, EveryLinkReachesTheHolderOnceAndTheCopyEndsInTime) {
  const LossRow row = GetParam();
  write_dialog_stand_in();
  std::optional<std::string> held_link;  // the link whose flow the engine is in when the loss comes
  switch (row.doing) {
    case Doing::Upload:
      write_stats(TempDir::read(testing::kStatsFixture));
      service.script("POST", "/api/upload", Reply::json(200, Json{{"duplicate", false}}).with_delay(30s));
      break;
    case Doing::Download:
      held_link = "korvane://update";
      service.script("GET", "/downloads/manifest.json", Reply::error(404, "not_found", "none").with_delay(30s));
      break;
    case Doing::Dialog:
      held_link = fmt::format("korvane://pair?key={}", testing::kTestUploadKey);
      break;
    case Doing::Idle: break;
  }
  auto app = std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, app_env());
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == app->pid(); }, 60s)) << app->err();
  ASSERT_TRUE(wait_until([&] { return log().find(fmt::format("Korvane {} started", kAppVersion)) != std::string::npos; },
                         60s))
      << app->err();

  // The engine inside its step.
  if (held_link) forward(*held_link);
  switch (row.doing) {
    case Doing::Upload:
      ASSERT_TRUE(wait_until([&] { return !service.requests_to("/api/upload").empty(); }, 60s)) << log();
      break;
    case Doing::Download:
      ASSERT_TRUE(wait_until([&] { return !service.requests_to("/downloads/manifest.json").empty(); }, 60s)) << log();
      break;
    case Doing::Dialog:
      ASSERT_TRUE(wait_until([&] { return dialogs().find("already paired") != std::string::npos; }, 60s)) << log();
      break;
    case Doing::Idle: std::this_thread::sleep_for(1500ms); break;
  }
  // The links, waiting behind the step (an idle engine handles them at once).
  std::vector<std::string> links;
  if (held_link) links.push_back(*held_link);
  if (row.via != Via::Menu) {
    forward(kForwardedLink);
    links.emplace_back(kForwardedLink);
  }
  if (row.via != Via::Forward) {
    through_the_menu(*app, kMenuLink);
    links.emplace_back(kMenuLink);
  }
  const std::size_t uploads_then = service.requests_to("/api/upload").size();

  // The loss, and who holds the home now.
  testing::TestService holder;
  testing::KorvaneStandIn holder_process;
  switch (row.holder) {
    case Holder::ThisBuild:
      testing::answer_as_running_copy(holder, "holder-token");
      holder.script("POST", "/api/forward", Reply::json(200, Json{{"ok", true}}));
      break;
    case Holder::Earlier:
      holder.script("GET", std::string(kInstanceProofPath), Reply::json(403, Json{{"error", "forbidden"}}));
      holder.script("POST", "/api/forward", Reply::json(403, Json{{"error", "forbidden"}}));
      break;
    case Holder::Silent:
      holder.script("GET", std::string(kInstanceProofPath), Reply::json(200, Json::object()).with_delay(30s));
      holder.script("POST", "/api/forward", Reply::json(200, Json{{"ok", true}}).with_delay(30s));
      break;
  }
  const platform::InstanceLock taken = take_the_home(row.how);
  ASSERT_TRUE(taken.held);
  const auto lost_at = Clock::now();
  std::thread named_later;
  std::optional<Listing> before;
  if (row.holder == Holder::ThisBuild) {
    // This build writes its control.json a moment after it took the lock: until then the file
    // the copied home holds may still name the copy that lost it.
    named_later = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      name_the_holder(holder, holder_process.pid());
    });
  } else {
    name_the_holder(holder, holder_process.pid());
    before = listing();
  }

  const auto status = app->wait_for(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost_at);
  if (named_later.joinable()) named_later.join();
  EXPECT_EQ(status, 0) << app->err();
  std::cout << fmt::format("[ lost ] {}: the copy ended {} ms after the loss\n", name_of(row), took.count());

  const std::string text = log();
  const std::size_t handled_here = testing::count_of(text, kIgnoredLine);
  std::vector<std::string> handed;
  for (const auto& r : holder.requests_to("/api/forward")) {
    const Json body = r.json();
    if (body.contains("args") && body["args"].is_array())
      for (const auto& a : body["args"]) handed.push_back(a.get<std::string>());
    EXPECT_EQ(r.header(kTokenHeader), "holder-token");
  }
  if (row.holder == Holder::ThisBuild) {
    EXPECT_LT(took, 2s);
    // Each link once: the engine handled it (the pairing links it ignores), or the holder took it.
    for (const auto& link : links) EXPECT_LE(std::count(handed.begin(), handed.end(), link), 1) << link;
    if (held_link) {
      EXPECT_EQ(std::count(handed.begin(), handed.end(), *held_link), 1);
    }
    EXPECT_EQ(handled_here + handed.size(), links.size()) << text;
    EXPECT_EQ(text.find("could not be handed"), std::string::npos) << text;
  } else {
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(handed.empty());
    // What could not be handed is said, with its number, in the log and the notice.
    const std::size_t not_handed = links.size() - handled_here;
    if (not_handed > 0) {
      EXPECT_EQ(testing::count_of(text, fmt::format("WARN  {} link(s) this copy took could not be handed to the "
                                                    "Korvane that runs now: open them again",
                                                    not_handed)),
                1u)
          << text;
      EXPECT_TRUE(wait_until([&] { return dialogs().find(links_not_passed_on_text(not_handed)) != std::string::npos; },
                             10s))
          << dialogs();
    }
    // A holder that writes nothing finds the home and the game's folders as they were at the loss.
    EXPECT_EQ(listing(), *before);
  }
  EXPECT_EQ(testing::count_of(text, "WARN  another Korvane holds the lock of the home folder"), 1u) << text;
  // No upload begun after the loss.
  EXPECT_EQ(service.requests_to("/api/upload").size(), uploads_then);
  platform::host().close_file(taken.fd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HomeLost,
    ::testing::Values(LossRow{How::LockDeleted, Doing::Upload, Via::Forward, Holder::ThisBuild},
                      LossRow{How::LockReplaced, Doing::Upload, Via::Menu, Holder::Earlier},
                      LossRow{How::MovedBackWithControl, Doing::Upload, Via::Both, Holder::ThisBuild},
                      LossRow{How::MovedBackWithoutControl, Doing::Upload, Via::Forward, Holder::ThisBuild},
                      LossRow{How::LockDeleted, Doing::Upload, Via::Menu, Holder::Silent},
                      LossRow{How::LockDeleted, Doing::Download, Via::Both, Holder::Silent},
                      LossRow{How::LockReplaced, Doing::Download, Via::Forward, Holder::ThisBuild},
                      LossRow{How::MovedBackWithoutControl, Doing::Download, Via::Menu, Holder::Earlier},
                      LossRow{How::MovedBackWithoutControl, Doing::Dialog, Via::Menu, Holder::ThisBuild},
                      LossRow{How::LockDeleted, Doing::Dialog, Via::Forward, Holder::Earlier},
                      LossRow{How::MovedBackWithControl, Doing::Dialog, Via::Both, Holder::Silent},
                      LossRow{How::MovedBackWithControl, Doing::Idle, Via::Menu, Holder::Silent},
                      LossRow{How::LockReplaced, Doing::Idle, Via::Both, Holder::ThisBuild},
                      LossRow{How::LockDeleted, Doing::Idle, Via::Forward, Holder::Earlier}),
    [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace kv
