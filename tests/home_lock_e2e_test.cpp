// The built app and its home's lock: whatever happens to instance.lock or the home folder, and
// whenever a second start comes (while the first runs, starts, quits or has just ended), one
// engine works on a home, and a start that said it succeeded leaves one running. An engine is
// counted as a thread named "engine" in a running process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/control_client.hpp"
#include "app/app_state.hpp"
#include "app/home_lock.hpp"
#include "core/constants.hpp"
#include "engine/engine.hpp"
#include "install/install.hpp"
#include "main/instance.hpp"
#include "main/startup.hpp"
#include "ui/control_server.hpp"
#include "platform/platform.hpp"
#include "support/app_end_to_end.hpp"
#include "support/child.hpp"
#include "support/file_mode.hpp"
#include "support/korvane_process.hpp"
#include "support/raw_http.hpp"
#include "support/running_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::count_of;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Whether the process runs an engine: a thread of that name. The engine starts a moment after
// the control server that writes control.json.
bool runs_engine(int pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (TempDir::read(task.path() / "comm") == "engine\n") return true;
  }
  return false;
}

class HomeLockEndToEnd : public testing::AppEndToEndTest {
 public:
  // The test's own folder, the app's home in it, and the lock file there.
  fs::path root() const { return dir.path(); }
  fs::path home() const { return dir.path() / "home"; }
  fs::path lock_file() const { return home() / "instance.lock"; }

 protected:
  std::string log() const { return TempDir::read(home() / "app.log"); }
  // Until the engines have handled `n` pairing links without a valid key, each of which they log.
  bool links_handled(std::size_t n) const {
    return wait_until([&] { return count_of(log(), "WARN  ignored link: that pairing link has no valid upload key") == n; },
                      30s);
  }
  // control.json as the running app wrote it; an empty object while there is none.
  Json control() const {
    Json c = Json::parse(TempDir::read(home() / "control.json"), nullptr, false);
    return c.is_object() ? c : Json::object();
  }

  // Started, with its control.json written and everything the stats file gives uploaded.
  std::unique_ptr<Child> start_first() {
    write_stats(TempDir::read(testing::kStatsFixture));
    auto app = start_app();
    EXPECT_TRUE(wait_until([&] { return control().value("pid", 0) == app->pid(); }, 30s)) << app->err();
    // The first upload follows the private key's making, which the expected documents need.
    EXPECT_TRUE(wait_until([&] { return !uploads().empty(); }, 60s)) << app->err();
    EXPECT_TRUE(wait_until([&] { return all_uploaded(); }, 60s)) << app->err();
    return app;
  }
  bool all_uploaded() const {
    const auto expected = expected_documents();
    const auto sent = uploads();
    const std::set<testing::Upload> got(sent.begin(), sent.end());
    return !expected.empty() && std::includes(got.begin(), got.end(), expected.begin(), expected.end());
  }
  // The stats file changed, so whichever engines run make new documents of it.
  void change_stats() {
    std::string text = TempDir::read(testing::kStatsFixture);
    const std::string from = R"(["avgItemLevel"] = 62.4375)";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), R"(["avgItemLevel"] = 62.5)");
    write_stats(text);
  }
  // Every document reached the service once: a second engine on the same queue sends again what
  // the first sends.
  void expect_each_key_once() const {
    std::map<std::string, int> seen;
    for (const auto& u : uploads()) ++seen[u.key];
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  }
  // Long enough for an engine that lost its home to see it, with room for a loaded machine.
  static void let_the_engines_look() { std::this_thread::sleep_for(3 * kHomeLockCheckEvery); }
  // Of two copies of the app on one home, one ends (status 0) and the other runs its engine on:
  // that one, or none when it is not so.
  Child* the_one_that_stays(Child& a, Child& b) {
    Child* ended = nullptr;
    if (!wait_until([&] {
          for (Child* c : {&a, &b})
            if (c->wait_for(0ms)) ended = c;
          return ended != nullptr;
        }, 60s)) {
      ADD_FAILURE() << "both run on";
      return nullptr;
    }
    EXPECT_EQ(ended->wait_for(0ms), 0) << ended->err();
    Child* running = ended == &a ? &b : &a;
    let_the_engines_look();
    EXPECT_TRUE(runs_engine(running->pid()));
    return running;
  }
  int post_quit() const {
    const Json c = control();
    const auto port = static_cast<std::uint16_t>(c.value("port", 0));
    return testing::raw_exchange(port, fmt::format("POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\n"
                                                   "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                                   port, c.value("token", "")))
        .status;
  }
};

// --- what happens to the lock while the app runs ------------------------------------------------

struct WhileRunning {
  std::string name;
  std::function<void(HomeLockEndToEnd&)> change;
  // false: the home the second start meets is a new one; whichever copy takes its lock first runs
  // on, and the other ends.
  bool first_stays;
};
void PrintTo(const WhileRunning& c, std::ostream* os) { *os << c.name; }

class LockChangedWhileRunning : public HomeLockEndToEnd, public ::testing::WithParamInterface<WhileRunning> {};

TEST_P(LockChangedWhileRunning, ASecondStartLeavesOneEngine) {
  auto first = start_first();
  if (HasFatalFailure()) return;
  GetParam().change(*this);
  if (HasFatalFailure()) return;

  auto second = start_app();
  if (!GetParam().first_stays) {
    Child* running = the_one_that_stays(*first, *second);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->wait_for(0ms), std::nullopt);
    quit(*running);
    return;
  }
  EXPECT_EQ(second->wait_for(30s), 0) << second->err();
  let_the_engines_look();
  EXPECT_TRUE(wait_until([&] { return runs_engine(first->pid()); }, 10s));
  // The one engine goes on, alone: what the changed file gives reaches the service once.
  change_stats();
  {
    ScopedEnv scoped(env());
    EXPECT_EQ(post_to_running_instance("/api/upload-now", Json::object()), InstanceReply::Answered);
  }
  EXPECT_TRUE(wait_until([&] { return all_uploaded(); }, 60s)) << first->err();
  std::this_thread::sleep_for(2s);
  expect_each_key_once();
  // The running copy holds the lock file a new start meets, which is all an earlier version
  // looks at.
  platform::InstanceLock earlier = platform::host().lock_instance_file(lock_file());
  EXPECT_TRUE(earlier.busy());
  platform::host().close_file(earlier.fd);
  quit(*first);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockChangedWhileRunning,
    ::testing::Values(
        WhileRunning{"Deleted", [](HomeLockEndToEnd& t) { fs::remove(t.lock_file()); }, true},
        WhileRunning{"Replaced",
                     [](HomeLockEndToEnd& t) {
                       TempDir::write(t.home() / "other.lock", "");
                       fs::rename(t.home() / "other.lock", t.lock_file());
                     },
                     true},
        WhileRunning{"MadeALink",
                     [](HomeLockEndToEnd& t) {
                       TempDir::write(t.root() / "elsewhere.lock", "");
                       fs::remove(t.lock_file());
                       fs::create_symlink(t.root() / "elsewhere.lock", t.lock_file());
                     },
                     true},
        WhileRunning{"HomeFolderMovedAndMadeAgain",
                     [](HomeLockEndToEnd& t) {
                       fs::rename(t.home(), t.root() / "home-aside");
                       fs::create_directories(t.home());
                       fs::copy_file(t.root() / "home-aside/settings.json", t.home() / "settings.json");
                     },
                     false}),
    [](const auto& info) { return info.param.name; });

// An earlier version locks instance.lock alone. One that took a new instance.lock while this copy
// runs has the home: this copy stops its engine, says so and ends, and saves nothing over it.
TEST_F(HomeLockEndToEnd, ACopyThatLocksANewInstanceLockTakesTheHome) {
  auto first = start_first();
  if (HasFatalFailure()) return;
  const std::string state_before = TempDir::read(home() / "state.json");
  TempDir::write(home() / "earlier.lock", "");
  platform::InstanceLock earlier = platform::host().lock_instance_file(home() / "earlier.lock");
  ASSERT_TRUE(earlier.held);
  fs::rename(home() / "earlier.lock", lock_file());

  EXPECT_EQ(first->wait_for(30s), 0) << first->err();
  EXPECT_EQ(count_of(log(), "WARN  another Korvane holds the lock of the home folder"), 1u) << log();
  EXPECT_EQ(TempDir::read(home() / "state.json"), state_before);
  platform::host().close_file(earlier.fd);
}

// --- a lock file in a state of its own before the start -------------------------------------------

// A lock file this user may not write is still locked, through a read-only descriptor. The
// immutable flag stands for a file left by a run as root: these tests run as root, whom a
// file's mode does not stop.
TEST_F(HomeLockEndToEnd, ALockFileThatCannotBeWrittenStillLocks) {
  fs::create_directories(home());
  TempDir::write(lock_file(), "");
  if (!testing::set_immutable(lock_file(), true)) GTEST_SKIP() << "this file system has no immutable flag";
  struct Lift {
    fs::path path;
    ~Lift() { (void)testing::set_immutable(path, false); }
  } lift{lock_file()};
  auto first = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  auto second = start_app();
  EXPECT_EQ(second->wait_for(30s), 0) << second->err();
  EXPECT_TRUE(wait_until([&] { return runs_engine(first->pid()); }, 10s));
  EXPECT_EQ(count_of(log(), fmt::format("Korvane {} started", kAppVersion)), 1u) << log();
  quit(*first);
}

struct Unlockable {
  std::string name;
  std::function<void(HomeLockEndToEnd&)> arrange;
  int err;  // the cause the start names
  bool home_named = false;  // the home folder's path is what cannot be locked, not instance.lock
};
void PrintTo(const Unlockable& c, std::ostream* os) { *os << c.name; }

class NoLockCanBeTaken : public HomeLockEndToEnd, public ::testing::WithParamInterface<Unlockable> {};

// Where no lock can be taken at all, the start says which file and why, ends with a status of
// its own, and runs no engine; every start does the same.
TEST_P(NoLockCanBeTaken, TheStartSaysWhyAndRunsNothing) {
  GetParam().arrange(*this);
  if (HasFatalFailure() || IsSkipped()) return;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto app = start_app();
    EXPECT_EQ(app->wait_for(30s), kNoLockExitStatus) << app->err();
    const fs::path named = GetParam().home_named ? home() : lock_file();
    const std::string said = fmt::format("{} ({})", named.string(), std::strerror(GetParam().err));
    EXPECT_NE(app->err().find(said), std::string::npos) << app->err();
    // A home that is no folder has no log either.
    if (!GetParam().home_named) {
      EXPECT_NE(log().find("ERROR Korvane cannot lock " + said), std::string::npos) << log();
    }
  }
  if (!GetParam().home_named) {
    EXPECT_EQ(log().find(fmt::format("Korvane {} started", kAppVersion)), std::string::npos) << log();
  }
  EXPECT_TRUE(service.requests_to("/api/upload").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoLockCanBeTaken,
    ::testing::Values(
        Unlockable{"AFolder", [](HomeLockEndToEnd& t) { fs::create_directories(t.lock_file()); }, EISDIR},
        Unlockable{"ALinkToAMissingFolder",
                   [](HomeLockEndToEnd& t) {
                     fs::create_directories(t.home());
                     fs::create_symlink(t.root() / "missing/instance.lock", t.lock_file());
                   },
                   ENOENT},
        // Nobody reads the pipe: opening it to write would wait for a reader for good.
        Unlockable{"APipe",
                   [](HomeLockEndToEnd& t) {
                     fs::create_directories(t.home());
                     ASSERT_EQ(::mkfifo(t.lock_file().c_str(), 0600), 0) << std::strerror(errno);
                   },
                   ENXIO},
        // Not a home held elsewhere (which a start waits on, then says is not answered): a home
        // that cannot be, refused at once with its cause.
        Unlockable{"AHomeThatIsAFile",
                   [](HomeLockEndToEnd& t) {
                     fs::remove_all(t.home());
                     TempDir::write(t.home(), "not a folder");
                   },
                   ENOTDIR, true}),
    [](const auto& info) { return info.param.name; });

// A home on a file system with no inode left: instance.lock cannot be made.
class NoInodeLeft : public HomeLockEndToEnd {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=4m,nr_inodes=32,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    mounted_ = true;
    HomeLockEndToEnd::SetUp();
    for (int i = 0; i < 64; ++i) {
      const fs::path filler = home() / fmt::format("filler-{}", i);
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
      ::close(fd);
    }
    FAIL() << "the file system kept taking files";
  }
  void TearDown() override {
    if (mounted_) ::umount2(home().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(NoInodeLeft, TheStartSaysWhyAndRunsNothing) {
  auto app = start_app();
  EXPECT_EQ(app->wait_for(30s), kNoLockExitStatus) << app->err();
  EXPECT_NE(app->err().find(fmt::format("{} ({})", lock_file().string(), std::strerror(ENOSPC))), std::string::npos)
      << app->err();
  EXPECT_TRUE(service.requests_to("/api/upload").empty());
}

// --- the moment of the second start -------------------------------------------------------------

// Two starts at once: one runs, the other hands over to it.
TEST_F(HomeLockEndToEnd, TwoStartsAtOnceRunOneEngine) {
  auto a = start_app();
  auto b = start_app();
  Child* running = the_one_that_stays(*a, *b);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(count_of(log(), fmt::format("Korvane {} started", kAppVersion)), 1u) << log();
  quit(*running);
}

// A start made while the app quits: the quitting app takes no forward, and the start runs as the
// app with its own link.
TEST_F(HomeLockEndToEnd, AStartWhileTheAppQuitsRunsAsTheApp) {
  // Its engine is in the middle of an upload when it is asked to quit, so the app takes a moment
  // to end, as it does while it works.
  service.script_once("POST", "/api/upload", testing::Reply::json(200, Json{{"ok", true}}).with_delay(10s));
  write_stats(TempDir::read(testing::kStatsFixture));
  auto first = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(post_quit(), 200);
  Child second(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
  EXPECT_EQ(first->wait_for(30s), 0) << first->err();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == second.pid(); }, 30s)) << second.err();
  EXPECT_EQ(second.wait_for(0ms), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return runs_engine(second.pid()); }, 10s));
  EXPECT_TRUE(links_handled(1)) << log();
  quit(second);
}

// An update starts the new copy while the old one still runs and ends a moment later: the new
// copy waits for the lock rather than hand anything to the going copy, and runs. The old copy is
// this version, or an earlier one, which locks instance.lock alone (this test's own lock here).
TEST_F(HomeLockEndToEnd, TheCopyAnUpdateStartsRunsOnceTheOldOneHasGone) {
  for (const bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "an earlier version" : "this version");
    std::unique_ptr<Child> old_copy;
    platform::InstanceLock earlier;
    if (earlier_version) {
      fs::create_directories(home());
      earlier = platform::host().lock_instance_file(lock_file());
      ASSERT_TRUE(earlier.held);
    } else {
      old_copy = start_app();
      ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == old_copy->pid(); }, 30s)) << old_copy->err();
    }
    Child updated(KV_BINARY_PATH, {"--updated-from", "1.4.0"}, env());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(updated.wait_for(0ms), std::nullopt) << updated.err();
    if (earlier_version) {
      platform::host().close_file(earlier.fd);
    } else {
      ASSERT_EQ(post_quit(), 200);
      EXPECT_EQ(old_copy->wait_for(30s), 0);
    }
    ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == updated.pid(); }, 60s)) << updated.err();
    EXPECT_TRUE(wait_until([&] { return runs_engine(updated.pid()); }, 10s));
    quit(updated);
  }
}

// The running copy ends while a second start tries to reach it: the start runs as the app.
TEST_F(HomeLockEndToEnd, AStartWhoseRunningCopyEndsDuringItsRetriesRunsAsTheApp) {
  auto first = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);  // holds the lock, answers nothing
  auto second = start_app();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_EQ(first->wait_for(10s), 128 + SIGKILL);
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == second->pid(); }, 60s)) << second->err();
  EXPECT_TRUE(wait_until([&] { return runs_engine(second->pid()); }, 10s));
  quit(*second);
}

// control.json names a port where another program listens and answers every request: a second
// start gives it neither the link nor the token, and ends as a start that is not answered. The
// copy that holds the lock here is this test, as a running app whose control.json could not be
// written. Where the pid the file names is no Korvane the program is asked nothing at all; where
// it is one, only for the proof, which it cannot give.
TEST_F(HomeLockEndToEnd, ASecondStartPostsOnlyToTheCopyThatHoldsTheLock) {
  fs::create_directories(home());
  HomeLock running(home());
  ASSERT_EQ(running.take().taken, HomeLock::Taken::Held);
  testing::TestService other;
  other.script("POST", "/api/forward", testing::Reply::json(200, Json{{"ok", true}}));
  other.script("GET", std::string(kInstanceProofPath), testing::Reply::json(200, Json{{"proof", "0"}}));
  testing::KorvaneStandIn named;
  for (const bool names_a_korvane : {false, true}) {
    SCOPED_TRACE(names_a_korvane ? "it names a Korvane" : "it names pid 1");
    other.clear_requests();
    TempDir::write(home() / "control.json",
                   fmt::format(R"({{"pid": {}, "port": {}, "token": "an-old-token", "version": "{}"}})",
                               names_a_korvane ? named.pid() : 1, other.port(), kAppVersion));
    Child second(KV_BINARY_PATH, {"korvane://pair?code=a-pairing-code"}, env());
    EXPECT_EQ(second.wait_for(120s), kAlreadyRunningExitStatus) << second.err();
    EXPECT_EQ(other.count("POST", "/api/forward"), 0u);
    for (const auto& r : other.requests()) {
      EXPECT_EQ(r.header(kTokenHeader), std::nullopt) << r.path;
      EXPECT_EQ(r.body.find("a-pairing-code"), std::string::npos) << r.path;
    }
    if (names_a_korvane) {
      EXPECT_GE(other.count("GET", std::string(kInstanceProofPath)), 2u);
    } else {
      EXPECT_TRUE(other.requests().empty());
    }
  }
}

// --- a copy that loses its home while it works ------------------------------------------------

struct TakenMidDrain {
  std::string name;
  // Makes the home another process's (this test's, locking instance.lock as an earlier copy does)
  // and gives that lock.
  std::function<platform::InstanceLock(HomeLockEndToEnd&)> take;
};
void PrintTo(const TakenMidDrain& c, std::ostream* os) { *os << c.name; }

class HomeTakenMidDrain : public HomeLockEndToEnd, public ::testing::WithParamInterface<TakenMidDrain> {
 protected:
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The service answers each upload after 2 s. Another process takes the home just after the second
// upload has reached it: the answer to that upload moves nothing, no upload is begun after it,
// state.json stays as it was, and the copy ends a moment later. Until it has ended it takes no
// forward (the start would think its link handled) and no settings change: refused, or no
// longer there to ask.
TEST_P(HomeTakenMidDrain, NothingMoreIsSentMovedOrSaved) {
  service.script("POST", "/api/upload", testing::Reply::json(200, Json{{"duplicate", false}}).with_delay(2s));
  std::mutex mutex;
  std::condition_variable taken_cv;
  std::optional<platform::InstanceLock> taken;
  std::vector<std::string> sent_then, queued_then;
  std::string state_then;
  Clock::time_point taken_at;
  int uploads_seen = 0;
  service.set_request_observer([&](const testing::RecordedRequest& r) {
    if (r.method != "POST" || r.path != "/api/upload") return;
    std::lock_guard l(mutex);
    if (++uploads_seen != 2) return;
    taken = GetParam().take(*this);
    taken_at = Clock::now();
    sent_then = names_in(home() / "outbox/sent");
    queued_then = names_in(home() / "outbox");
    state_then = TempDir::read(home() / "state.json");
    taken_cv.notify_all();
  });
  write_stats(TempDir::read(testing::kStatsFixture));
  auto app = start_app();
  {
    std::unique_lock l(mutex);
    ASSERT_TRUE(taken_cv.wait_for(l, 90s, [&] { return taken.has_value(); })) << app->err();
    ASSERT_TRUE(taken->held);
  }
  ASSERT_GT(expected_documents().size(), 3u);
  {
    ScopedEnv scoped(env());
    EXPECT_NE(post_to_running_instance("/api/forward", forward_request(std::string("korvane://settings"), false)),
              InstanceReply::Answered);
  }
  const Json c = control();
  const auto port = static_cast<std::uint16_t>(c.value("port", 0));
  const std::string change = R"({"low_priority": false})";
  const auto refused = testing::raw_exchange(
      port, fmt::format("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nContent-Type: "
                        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        port, c.value("token", ""), change.size(), change));
  if (refused.status != 0) {
    EXPECT_EQ(refused.status, kHomeLostStatus);
    EXPECT_EQ(refused.body, dump_compact(Json{{"error", kAnotherCopyRunsText}}));
  }

  EXPECT_EQ(app->wait_for(15s), 0) << app->err();
  std::cout << fmt::format("[ lost ] the copy ended {} ms after its home was taken\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - taken_at).count());
  EXPECT_EQ(service.requests_to("/api/upload").size(), 2u);
  EXPECT_EQ(names_in(home() / "outbox/sent"), sent_then);
  EXPECT_EQ(names_in(home() / "outbox"), queued_then);
  EXPECT_EQ(TempDir::read(home() / "state.json"), state_then);
  EXPECT_EQ(Json::parse(TempDir::read(home() / "settings.json"), nullptr, false).value("low_priority", false), true);
  platform::host().close_file(taken->fd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HomeTakenMidDrain,
    ::testing::Values(
        TakenMidDrain{"Deleted",
                      [](HomeLockEndToEnd& t) {
                        fs::remove(t.lock_file());
                        return platform::host().lock_instance_file(t.lock_file());
                      }},
        TakenMidDrain{"Replaced",
                      [](HomeLockEndToEnd& t) {
                        TempDir::write(t.home() / "other.lock", "");
                        auto lock = platform::host().lock_instance_file(t.home() / "other.lock");
                        fs::rename(t.home() / "other.lock", t.lock_file());
                        return lock;
                      }},
        // As cp -a puts it back: the copy's files are the same by path, and the new ones.
        TakenMidDrain{"HomeMovedAndCopiedBack",
                      [](HomeLockEndToEnd& t) {
                        const fs::path aside = t.root() / "home-aside";
                        fs::rename(t.home(), aside);
                        fs::copy(aside, t.home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                        return platform::host().lock_instance_file(t.lock_file());
                      }}),
    [](const auto& info) { return info.param.name; });

// A home folder moved aside and made again is followed, not only its instance.lock: the copy
// locks the new folder and names itself there, so a start after the new instance.lock was deleted
// too still finds it and hands over, and no second engine runs.
TEST_F(HomeLockEndToEnd, AHomeMadeAnewIsTakenAndNamedThere) {
  auto first = start_first();
  if (HasFatalFailure()) return;
  fs::rename(home(), root() / "home-aside");
  fs::create_directories(home());
  fs::copy_file(root() / "home-aside/settings.json", home() / "settings.json");
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  ASSERT_TRUE(fs::exists(lock_file()));
  fs::remove(lock_file());
  auto second = start_app();
  EXPECT_EQ(second->wait_for(30s), 0) << second->err();
  let_the_engines_look();
  EXPECT_TRUE(runs_engine(first->pid()));
  EXPECT_EQ(first->wait_for(0ms), std::nullopt);
  quit(*first);
}

// Several starts made while the app quits with an upload on its way: one runs as the app, and
// the others hand their links to it once it answers. Every link is handled.
TEST_F(HomeLockEndToEnd, StartsWhileTheAppQuitsEndWithTheirLinksHandled) {
  service.script_once("POST", "/api/upload", testing::Reply::json(200, Json{{"ok", true}}).with_delay(6s));
  write_stats(TempDir::read(testing::kStatsFixture));
  auto first = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  ASSERT_TRUE(wait_until([&] { return !service.requests_to("/api/upload").empty(); }, 60s)) << first->err();
  ASSERT_EQ(post_quit(), 200);
  std::vector<std::unique_ptr<Child>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"korvane://pair?key=not-a-key"}, env()));
  EXPECT_EQ(first->wait_for(30s), 0) << first->err();
  Child* running = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (auto& s : starts)
      if (control().value("pid", 0) == s->pid()) running = s.get();
    return running != nullptr;
  }, 60s));
  for (auto& s : starts) {
    if (s.get() == running) continue;
    EXPECT_EQ(s->wait_for(60s), 0) << s->err();
  }
  EXPECT_TRUE(links_handled(starts.size())) << log();
  quit(*running);
}

// A link forwarded to the running copy waits behind its upload; its instance.lock is deleted and
// another process locks a new one (this test, for a moment, so that the copy cannot take it
// first), which a new start then takes; that start asks the copy to quit. It names itself and
// takes forwards before it asks, so the copy's way out hands the link to it, and it handles the
// link once.
TEST_F(HomeLockEndToEnd, ALinkForwardedWhileAnotherStartAsksTheCopyToQuitReachesThatStart) {
  service.script_once("POST", "/api/upload", testing::Reply::json(200, Json{{"duplicate", false}}).with_delay(30s));
  write_stats(TempDir::read(testing::kStatsFixture));
  auto first = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == first->pid(); }, 30s)) << first->err();
  ASSERT_TRUE(wait_until([&] { return !service.requests_to("/api/upload").empty(); }, 60s)) << first->err();
  Child forwarding(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
  ASSERT_EQ(forwarding.wait_for(60s), 0) << forwarding.err();
  fs::remove(lock_file());
  const platform::InstanceLock passing = platform::host().lock_instance_file(lock_file());
  ASSERT_TRUE(passing.held);
  auto second = start_app();
  std::this_thread::sleep_for(1s);
  platform::host().close_file(passing.fd);
  EXPECT_EQ(first->wait_for(30s), 0) << first->err();
  EXPECT_TRUE(wait_until([&] { return control().value("pid", 0) == second->pid() && runs_engine(second->pid()); }, 60s))
      << second->err();
  EXPECT_TRUE(links_handled(1)) << log();
  EXPECT_EQ(log().find("could not be handed"), std::string::npos) << log();
  quit(*second);
}

// --- a copy of an earlier build on the home -----------------------------------------------------

// A copy of an earlier build runs on the home: a test server that answers as those builds do
// (403 to a request without the token, the proof's included) stands for its control server, a
// process of its own for the copy. A start asks it to quit and runs once it has gone, with its
// link; so it does when that copy's instance.lock had been deleted under it, so that it holds no
// lock at all. The uninstall asks it to quit too, and ends only once it has gone.
class EarlierCopyOnTheHome : public HomeLockEndToEnd {
 protected:
  static constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210";
  void answer_quit(testing::EarlierCopy& copy) {
    earlier.on("POST", "/api/quit", [&copy](const testing::RecordedRequest& r) {
      if (r.header(kTokenHeader) != std::string(kToken)) return testing::Reply::json(403, Json{{"error", "forbidden"}});
      copy.end_after(1s);
      return testing::Reply::json(200, Json{{"ok", true}});
    });
  }
  // Whether the start runs an engine, first seen once the copy had ended: never two at once.
  bool engine_only_once_gone(Child& start, testing::EarlierCopy& copy) {
    bool ended_first = false;
    const bool runs = wait_until([&] {
      if (!runs_engine(start.pid())) return false;
      ended_first = copy.ended();
      return true;
    }, 60s);
    if (!runs) ADD_FAILURE() << "no engine: " << start.err();
    return runs && ended_first;
  }
  void expect_asked_to_quit_alone() const {
    const auto quits = earlier.requests_to("/api/quit");
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].body, "{}");
    for (const auto& r : earlier.requests()) {
      EXPECT_TRUE(r.path == "/api/quit" || r.path == kInstanceProofPath) << r.path;
    }
  }
  testing::TestService earlier;
};

TEST_F(EarlierCopyOnTheHome, AStartAsksItToQuitAndRuns) {
  for (const bool holds_lock : {true, false}) {
    SCOPED_TRACE(holds_lock ? "it holds instance.lock" : "its instance.lock was deleted");
    earlier.clear_requests();
    testing::EarlierCopy copy(home(), earlier, std::string(kToken), holds_lock);
    answer_quit(copy);
    Child start(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
    // The start names itself in control.json before it asks (the copy's links come to it), and
    // runs its engine only once the copy has gone.
    ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == start.pid(); }, 60s)) << start.err();
    EXPECT_TRUE(engine_only_once_gone(start, copy));
    expect_asked_to_quit_alone();
    EXPECT_TRUE(links_handled(1)) << log();
    quit(start);
    fs::remove(home() / "app.log");
  }
}

TEST_F(EarlierCopyOnTheHome, TheUninstallAsksItToQuit) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken));
  answer_quit(copy);
  Child uninstall(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env());
  EXPECT_EQ(uninstall.wait_for(60s), 0) << uninstall.err();
  EXPECT_TRUE(copy.ended());
  expect_asked_to_quit_alone();
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

// Two and four starts with links meet a running earlier copy at once: each asks it to quit, one
// runs once it has gone, and the others hand their links to that one. Every start ends well and
// every link is handled once.
class StartsAtOnce : public EarlierCopyOnTheHome, public ::testing::WithParamInterface<int> {};

TEST_P(StartsAtOnce, MeetingAnEarlierCopyAllEndHandedOver) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken));
  answer_quit(copy);
  std::vector<std::unique_ptr<Child>> starts;
  for (int i = 0; i < GetParam(); ++i)
    starts.push_back(std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"korvane://pair?key=not-a-key"}, env()));
  Child* running = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (auto& s : starts)
      if (control().value("pid", 0) == s->pid() && runs_engine(s->pid())) running = s.get();
    return running != nullptr;
  }, 60s)) << log();
  EXPECT_TRUE(copy.ended());
  for (auto& s : starts) {
    if (s.get() == running) continue;
    EXPECT_EQ(s->wait_for(60s), 0) << s->err();
  }
  EXPECT_TRUE(links_handled(starts.size())) << log();
  let_the_engines_look();
  EXPECT_EQ(count_of(log(), fmt::format("Korvane {} started", kAppVersion)), 1u) << log();
  quit(*running);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartsAtOnce, ::testing::Values(2, 4));

// An earlier copy answers the first proof's request, then closes its port, lets its lock go and
// ends: the start counts it as gone, and runs.
TEST_F(EarlierCopyOnTheHome, ACopyThatEndsRightAfterTheFirstProofCountsAsGone) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken));
  std::atomic<bool> answered{false};
  earlier.on("GET", std::string(kInstanceProofPath), [&](const testing::RecordedRequest&) {
    if (answered.exchange(true)) return testing::Reply::dropped();
    copy.end_after(100ms);
    return testing::Reply::json(403, Json{{"error", "forbidden"}});
  });
  earlier.on("POST", "/api/quit", [](const testing::RecordedRequest&) { return testing::Reply::dropped(); });
  Child start(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
  EXPECT_TRUE(wait_until([&] { return runs_engine(start.pid()); }, 60s)) << start.err();
  EXPECT_EQ(start.wait_for(0ms), std::nullopt) << start.err();
  EXPECT_TRUE(links_handled(1)) << log();
  quit(start);
}

// An earlier copy that runs without its lock stalls: for 8 s it answers nothing. The start, which
// takes the free lock, asks it again until it takes the quit, and runs its engine only once the
// copy has gone: never two engines on the home.
TEST_F(EarlierCopyOnTheHome, ACopyThatStallsIsWaitedForAndNoEngineRunsBesideIt) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken), /*locks=*/false);
  const auto stalls_until = Clock::now() + 8s;
  earlier.on("GET", std::string(kInstanceProofPath), [&](const testing::RecordedRequest&) {
    std::this_thread::sleep_until(stalls_until);
    return testing::Reply::json(403, Json{{"error", "forbidden"}});
  });
  answer_quit(copy);
  Child start(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
  EXPECT_TRUE(engine_only_once_gone(start, copy));
  EXPECT_GE(Clock::now(), stalls_until);
  EXPECT_GE(earlier.count("GET", std::string(kInstanceProofPath)), 2u);
  quit(start);
}

// An earlier copy that refuses the quit keeps the home, whether it holds its lock or runs without
// it: the start runs no engine beside it, says so as a start that is not answered does, and
// leaves control.json naming that copy.
TEST_F(EarlierCopyOnTheHome, ACopyThatRefusesTheQuitKeepsTheHome) {
  for (const bool holds_lock : {true, false}) {
    SCOPED_TRACE(holds_lock ? "it holds instance.lock" : "its instance.lock was deleted");
    earlier.clear_requests();
    testing::EarlierCopy copy(home(), earlier, std::string(kToken), holds_lock);
    earlier.on("POST", "/api/quit",
               [](const testing::RecordedRequest&) { return testing::Reply::json(403, Json{{"error", "forbidden"}}); });
    const std::string named = TempDir::read(home() / "control.json");
    Child start(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
    EXPECT_EQ(start.wait_for(120s), kAlreadyRunningExitStatus) << start.err();
    EXPECT_NE(start.err().find(std::string(kAlreadyRunningText)), std::string::npos) << start.err();
    EXPECT_EQ(log().find(fmt::format("Korvane {} started", kAppVersion)), std::string::npos) << log();
    EXPECT_EQ(TempDir::read(home() / "control.json"), named);
    EXPECT_GE(earlier.count("POST", "/api/quit"), 1u);
    fs::remove(home() / "app.log");
  }
}

// control.json names no Korvane that runs: a leftover of a copy that quit, whose pid any process
// may have now and whose port any program. Whatever listens on the port, it is asked nothing (the
// token goes nowhere), and a start runs at once.
enum class OnThePort { Nothing, ForbiddenToAll, TakesTheQuit };
void PrintTo(OnThePort p, std::ostream* os) {
  *os << (p == OnThePort::Nothing ? "nothing" : p == OnThePort::ForbiddenToAll ? "403 to everything" : "200 to the quit");
}
class LeftoverControlFile : public HomeLockEndToEnd, public ::testing::WithParamInterface<OnThePort> {};

TEST_P(LeftoverControlFile, IsAskedNothingAndTheStartRunsAtOnce) {
  testing::TestService program;
  switch (GetParam()) {
    case OnThePort::Nothing: program.stop(); break;
    case OnThePort::ForbiddenToAll:
      program.script("GET", std::string(kInstanceProofPath), testing::Reply::json(403, Json{{"error", "forbidden"}}));
      program.script("POST", "/api/quit", testing::Reply::json(403, Json{{"error", "forbidden"}}));
      break;
    case OnThePort::TakesTheQuit:
      program.script("GET", std::string(kInstanceProofPath), testing::Reply::json(403, Json{{"error", "forbidden"}}));
      program.script("POST", "/api/quit", testing::Reply::json(200, Json{{"ok", true}}));
      break;
  }
  Child unrelated("/bin/sleep", {"600"});
  testing::KorvaneStandIn ended;
  ended.end();
  const struct {
    std::string name;
    std::string pid;  // as written; empty: no pid member
  } pids[] = {
      {"a live process of another program", std::to_string(unrelated.pid())},
      {"pid 1", "1"},
      {"the program on the port", std::to_string(::getpid())},
      {"a process that has ended", std::to_string(ended.pid())},
      {"no pid", ""},
      {"a negative pid", "-7"},
      {"a huge pid", "4294967295"},
  };
  fs::create_directories(home());
  for (const auto& row : pids) {
    SCOPED_TRACE(row.name);
    program.clear_requests();
    TempDir::write(home() / "control.json",
                   fmt::format(R"({{{}"port": {}, "token": "leftover-token", "version": "1.3.2"}})",
                               row.pid.empty() ? "" : fmt::format(R"("pid": {}, )", row.pid), program.port()));
    const auto begun = Clock::now();
    Child start(KV_BINARY_PATH, {"korvane://pair?key=not-a-key"}, env());
    ASSERT_TRUE(wait_until([&] { return runs_engine(start.pid()); }, 60s)) << start.err();
    // At once: nothing was asked or waited for (a copy asked to quit is waited for up to 15 s).
    EXPECT_LT(Clock::now() - begun, 10s);
    EXPECT_TRUE(program.requests().empty());
    EXPECT_TRUE(links_handled(1)) << log();
    quit(start);
    fs::remove(home() / "app.log");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, LeftoverControlFile,
                         ::testing::Values(OnThePort::Nothing, OnThePort::ForbiddenToAll, OnThePort::TakesTheQuit),
                         [](const auto& info) {
                           switch (info.param) {
                             case OnThePort::Nothing: return std::string("Nothing");
                             case OnThePort::ForbiddenToAll: return std::string("ForbiddenToAll");
                             case OnThePort::TakesTheQuit: return std::string("TakesTheQuit");
                           }
                           return std::string();
                         });

// The uninstall on the command line removes nothing while another process holds the home: it
// asks the copy to quit, waits up to 20 s to hold the lock, and when it cannot, says so and ends
// with status 3.
class UninstallBesideACopy : public EarlierCopyOnTheHome {
 protected:
  void expect_refused(Child& uninstall) {
    EXPECT_EQ(uninstall.wait_for(120s), kUninstallCopyRunsExitStatus) << uninstall.err();
    EXPECT_NE(uninstall.err().find(std::string(kUninstallCopyRunsText)), std::string::npos) << uninstall.err();
    EXPECT_NE(log().find("ERROR " + std::string(kUninstallCopyRunsText)), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(home() / "settings.json"));
    EXPECT_TRUE(fs::exists(root() / "secrets.json"));
  }
};

TEST_F(UninstallBesideACopy, ACopyThatIsStopped) {
  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return control().value("pid", 0) == app->pid(); }, 30s)) << app->err();
  app->send_signal(SIGSTOP);
  Child uninstall(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env());
  expect_refused(uninstall);
  // Going on, it may take one of the quits it was asked meanwhile.
  app->send_signal(SIGCONT);
  quit(*app);
}

TEST_F(UninstallBesideACopy, AnEarlierCopyThatIsStopped) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken));
  earlier.on("GET", std::string(kInstanceProofPath),
             [](const testing::RecordedRequest&) { return testing::Reply::json(403, Json{{"error", "forbidden"}}).with_delay(30s); });
  Child uninstall(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env());
  expect_refused(uninstall);
  EXPECT_FALSE(copy.ended());
}

// The copy quits, and a start takes the home's lock before the uninstall does (this test, in a
// lock file of its own put in instance.lock's place): the uninstall removes nothing under it.
TEST_F(UninstallBesideACopy, AStartThatTakesTheLockFirst) {
  testing::EarlierCopy copy(home(), earlier, std::string(kToken));
  std::optional<platform::InstanceLock> start_lock;
  earlier.on("POST", "/api/quit", [&](const testing::RecordedRequest& r) {
    if (r.header(kTokenHeader) != std::string(kToken)) return testing::Reply::json(403, Json{{"error", "forbidden"}});
    TempDir::write(home() / "start.lock", "");
    start_lock = platform::host().lock_instance_file(home() / "start.lock");
    fs::rename(home() / "start.lock", lock_file());
    copy.end_after(0ms);
    return testing::Reply::json(200, Json{{"ok", true}});
  });
  Child uninstall(KV_BINARY_PATH, {"--uninstall", "--quiet"}, env());
  expect_refused(uninstall);
  EXPECT_TRUE(copy.ended());
  ASSERT_TRUE(start_lock && start_lock->held);
  platform::host().close_file(start_lock->fd);
}

}  // namespace
}  // namespace kv
