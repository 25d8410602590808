// Self-install on real files in a temporary folder: the copy of a bundle tree, where the bundle
// belongs, the swap with an installed copy, and the whole installation with its relaunch, its
// link post and its failure dialog. The applications folders, home folder and own executable come
// from the fake platform; folders, files, links and control servers are real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/home_instance.hpp"
#include "app/home_lock.hpp"
#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "main/instance.hpp"
#include "platform/tree_copy.hpp"
#include "settings/settings.hpp"
#include "support/app_home.hpp"
#include "support/file_mode.hpp"
#include "support/korvane_process.hpp"
#include "support/running_copy.hpp"
#include "support/test_service.hpp"
#include "support/working_folder.hpp"
#include "ui/control_server.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::TempDir;

// --- bundle trees -----------------------------------------------------------------------------

void write_with_mode(const fs::path& p, std::string_view bytes, unsigned mode) {
  TempDir::write(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A small bundle as a downloaded app looks: an executable, resources of several modes, a
// framework whose versions are linked and a link that points nowhere.
void make_bundle(const fs::path& bundle, std::string_view version = "new") {
  const fs::path c = bundle / "Contents";
  write_with_mode(c / "MacOS/Korvane", fmt::format("#!/bin/sh\n# {}\n", version), 0755);
  write_with_mode(c / "Info.plist", fmt::format("<plist>{}</plist>\n", version), 0644);
  write_with_mode(c / "Resources/private.bin", "secret", 0600);
  write_with_mode(c / "Resources/readme.txt", "read me", 0444);
  write_with_mode(c / "Frameworks/Kit.framework/Versions/A/Kit", "kit", 0755);
  fs::create_directory_symlink("A", c / "Frameworks/Kit.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Kit", c / "Frameworks/Kit.framework/Kit");
  fs::create_symlink("../nowhere", c / "Resources/dangling");
  fs::create_symlink("/etc/hostname", c / "Resources/absolute");
  set_mtime(c / "Info.plist", 1'600'000'000);
  set_mtime(c / "Resources/dangling", 1'500'000'000);
  ASSERT_EQ(::chmod((c / "Frameworks").c_str(), 0750), 0);
  set_mtime(c / "Frameworks", 1'400'000'000);
}

struct Node {
  char kind;  // d, f, l
  unsigned mode;
  std::string content;  // a file's bytes or a link's target
  std::int64_t mtime;
  bool operator==(const Node&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Node& n) {
  return o << n.kind << " " << std::oct << n.mode << std::dec << " " << n.content << " " << n.mtime;
}

// Every entry below the root, by relative path, as lstat sees it.
std::map<std::string, Node> tree_of(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    Node n{'f', static_cast<unsigned>(st.st_mode & 07777), "", st.st_mtim.tv_sec};
    if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.mode = 0;
      n.content = fs::read_symlink(it->path()).string();
    } else {
      n.content = TempDir::read(it->path());
    }
    out[it->path().lexically_relative(root).string()] = n;
  }
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(CopyTree, KeepsModesTimesAndLinks) {
  TempDir dir;
  make_bundle(dir / "Korvane.app");
  // A folder that cannot be written to is filled all the same.
  const fs::path locked = dir / "Korvane.app/Contents/Resources/locked";
  write_with_mode(locked / "notes.txt", "notes", 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  set_mtime(locked, 1'300'000'000);

  ASSERT_TRUE(platform::copy_tree_in_process(dir / "Korvane.app", dir / "copy.app"));
  const auto copied = tree_of(dir / "copy.app");
  EXPECT_EQ(copied, tree_of(dir / "Korvane.app"));
  EXPECT_EQ(copied.at("Contents/MacOS/Korvane").mode, 0755u);
  EXPECT_EQ(copied.at("Contents/Resources/private.bin").mode, 0600u);
  EXPECT_EQ(copied.at("Contents/Resources/readme.txt").mode, 0444u);
  EXPECT_EQ(copied.at("Contents/Resources/locked").mode, 0555u);
  EXPECT_EQ(copied.at("Contents/Resources/locked").mtime, 1'300'000'000);
  EXPECT_EQ(copied.at("Contents/Frameworks").mode, 0750u);
  EXPECT_EQ(copied.at("Contents/Frameworks").mtime, 1'400'000'000);
  EXPECT_EQ(copied.at("Contents/Frameworks/Kit.framework/Versions/Current").kind, 'l');
  EXPECT_EQ(copied.at("Contents/Frameworks/Kit.framework/Versions/Current").content, "A");
  EXPECT_EQ(copied.at("Contents/Resources/absolute").content, "/etc/hostname");
  EXPECT_EQ(copied.at("Contents/Resources/dangling").mtime, 1'500'000'000);
  EXPECT_EQ(copied.at("Contents/Info.plist").mtime, 1'600'000'000);
  EXPECT_EQ(mode_of(dir / "copy.app"), mode_of(dir / "Korvane.app"));
  EXPECT_EQ(TempDir::read(dir / "copy.app/Contents/Frameworks/Kit.framework/Kit"), "kit");
  // Let the temporary folder go, also where the test does not run as root.
  for (const fs::path& p : {locked, dir / "copy.app/Contents/Resources/locked"}) ::chmod(p.c_str(), 0755);
}

TEST(CopyTree, RefusesWhatItCannotCopyFaithfully) {
  TempDir dir;
  make_bundle(dir / "Korvane.app");
  ASSERT_EQ(::mkfifo((dir / "Korvane.app/Contents/Resources/pipe").c_str(), 0644), 0);
  auto r = platform::copy_tree_in_process(dir / "Korvane.app", dir / "copy.app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNotRegularFileText);

  const fs::path plain = dir / "plain";
  write_with_mode(plain / "Korvane.app/Contents/x", "x", 04755);
  fs::create_directories(dir / "exists");
  const struct {
    fs::path from, to;
    std::string error;
  } cases[] = {
      {dir / "missing", dir / "to1", errno_text(ENOENT)},
      {plain / "Korvane.app", dir / "exists", errno_text(EEXIST)},
  };
  for (const auto& c : cases) {
    auto failed = platform::copy_tree_in_process(c.from, c.to);
    ASSERT_FALSE(failed) << c.from;
    EXPECT_EQ(failed.error(), c.error);
  }
  // Set-id bits are not carried over.
  ASSERT_TRUE(platform::copy_tree_in_process(plain / "Korvane.app", dir / "copy2.app"));
  EXPECT_EQ(mode_of(dir / "copy2.app/Contents/x"), 0755u);
}

// --- where the bundle belongs ------------------------------------------------------------------

// A folder that takes no new file while the object lives, as a system folder the user may not
// write to: no write bits, and for the superuser, whom the bits alone do not stop, this thread
// without its power to override them (capabilities are kept per thread). Everything is put back
// at the end.
class ClosedFolder {
 public:
  explicit ClosedFolder(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0555);
    if (::geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ClosedFolder() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
    ::chmod(folder_.c_str(), 0755);
  }
  ClosedFolder(const ClosedFolder&) = delete;
  ClosedFolder& operator=(const ClosedFolder&) = delete;

  // Whether a file really cannot be made there now.
  bool closed() const {
    const fs::path probe = folder_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EACCES;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  fs::path folder_;
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

class Places : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  Places() {
    fake.places.system_applications = dir / "System Apps";
    fake.home = dir / "user";
  }
  fs::path system_apps() const { return dir / "System Apps"; }
  fs::path user_apps() const { return dir / "user/Applications"; }
};

TEST_F(Places, WhereTheBundleBelongs) {
  const struct {
    std::string name;
    std::vector<fs::path> existing;  // created before the lookup
    bool system_writable;
    fs::path expected;
  } cases[] = {
      {"nothing yet, system folder missing", {}, false, user_apps() / "Korvane.app"},
      {"system folder writable", {}, true, system_apps() / "Korvane.app"},
      {"installed for the user", {user_apps() / "Korvane.app"}, true, user_apps() / "Korvane.app"},
      {"installed for everyone", {system_apps() / "Korvane.app", user_apps() / "Korvane.app"}, false,
       system_apps() / "Korvane.app"},
  };
  for (const auto& c : cases) {
    fs::remove_all(system_apps());
    fs::remove_all(dir / "user");
    if (c.system_writable) fs::create_directories(system_apps());
    for (const auto& p : c.existing) fs::create_directories(p);
    EXPECT_EQ(app_bundle_install_path(), c.expected) << c.name;
    EXPECT_EQ(app_executable_path(), c.expected / "Contents/MacOS/Korvane") << c.name;
    // Nothing is created, and the test file is gone again.
    if (c.existing.empty()) {
      EXPECT_FALSE(fs::exists(user_apps())) << c.name;
    }
    if (c.system_writable) {
      EXPECT_TRUE(fs::is_empty(system_apps())) << c.name;
    }
  }
  // A link at the place that points nowhere is nothing installed.
  fs::remove_all(system_apps());
  fs::remove_all(dir / "user");
  fs::create_directories(system_apps());
  fs::create_directories(user_apps());
  fs::create_symlink(dir / "gone", user_apps() / "Korvane.app");
  EXPECT_EQ(app_bundle_install_path(), system_apps() / "Korvane.app");
  // With no home folder known: the same relative folder counts as installed, but nothing is
  // installed or looked for there, nor in a folder every local user can write.
  fs::remove_all(system_apps());
  for (const auto& home : {std::optional<fs::path>(), std::optional<fs::path>(""), std::optional<fs::path>("rel")}) {
    fake.home = home;
    EXPECT_EQ(user_applications_folder(), fs::path("Applications")) << home.value_or("(none)");
    EXPECT_EQ(app_bundle_install_path(), std::optional<fs::path>()) << home.value_or("(none)");
  }
}

TEST_F(Places, WithoutAHomeFolderOnlyTheSystemFolderIsAPlace) {
  fake.home.reset();
  // An installed copy where a relative place would find it.
  testing::ScopedWorkingFolder work(dir / "work");
  ASSERT_TRUE(work.entered());
  TempDir::write(dir / "work/Applications/Korvane.app/Contents/MacOS/Korvane", "elsewhere");
  enum class System { Missing, Closed, Open, Installed };
  const struct {
    const char* name;
    System system;
    std::optional<fs::path> expected;
  } cases[] = {
      {"system folder missing", System::Missing, std::nullopt},
      {"system folder closed", System::Closed, std::nullopt},
      {"system folder open", System::Open, system_apps() / "Korvane.app"},
      {"installed for everyone", System::Installed, system_apps() / "Korvane.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(system_apps());
    if (c.system == System::Open) fs::create_directories(system_apps());
    if (c.system == System::Installed) fs::create_directories(system_apps() / "Korvane.app");
    std::optional<ClosedFolder> closed;
    if (c.system == System::Closed) {
      closed.emplace(system_apps());
      if (!closed->closed()) GTEST_SKIP() << "this process can write to any folder";
    }
    EXPECT_EQ(app_bundle_install_path(), c.expected);
    EXPECT_EQ(app_executable_path(),
              c.expected ? std::optional<fs::path>(*c.expected / "Contents/MacOS/Korvane") : std::nullopt);
  }
  EXPECT_EQ(TempDir::read(dir / "work/Applications/Korvane.app/Contents/MacOS/Korvane"), "elsewhere");
}

TEST_F(Places, WhoInstallsItself) {
  fs::create_directories(system_apps());
  fs::create_directories(user_apps());
  fs::create_directory_symlink(user_apps(), dir / "linked apps");
  const struct {
    std::optional<fs::path> executable;
    std::vector<std::string> args;
    bool installs;
  } cases[] = {
      {dir / "Downloads/Korvane.app/Contents/MacOS/Korvane", {}, true},
      {dir / "Downloads/Korvane.app/Contents/MacOS/Korvane", {"--background"}, true},
      {dir / "Downloads/Korvane.app/Contents/MacOS/Korvane", {"--run-here"}, false},
      {dir / "Downloads/Korvane.app/Contents/MacOS/Korvane", {"--RUN-HERE"}, true},
      {dir / "Downloads/Other.app/Contents/MacOS/Korvane", {}, true},
      {dir / "Downloads/Korvane/Contents/MacOS/Korvane", {}, false},
      {dir / "Downloads/Korvane.APP/Contents/MacOS/Korvane", {}, false},
      {std::nullopt, {}, false},
      {system_apps() / "Korvane.app/Contents/MacOS/Korvane", {}, false},
      {user_apps() / "Korvane.app/Contents/MacOS/Korvane", {}, false},
      {dir / "linked apps/Korvane.app/Contents/MacOS/Korvane", {}, false},
      {dir / "USER/applications/Korvane.app/Contents/MacOS/Korvane", {}, false},
      {system_apps() / "Sub/Korvane.app/Contents/MacOS/Korvane", {}, true},
  };
  for (const auto& c : cases) {
    fake.executable = c.executable;
    EXPECT_EQ(self_install_wanted(c.args), c.installs) << c.executable.value_or("none");
  }
}

// --- the swap ----------------------------------------------------------------------------------

class Swap : public Places {
 protected:
  fs::path source() const { return dir / "Downloads/Korvane.app"; }
  fs::path target() const { return user_apps() / "Korvane.app"; }
};

TEST_F(Swap, TheInstalledCopyIsReplacedOnlyOnceTheNewOneIsReady) {
  make_bundle(source());
  const auto new_tree = tree_of(source());
  const fs::path staging = user_apps() / "Korvane.installing";
  const fs::path aside = user_apps() / "Korvane.replaced";
  ASSERT_EQ(staging, bundle_staging_path(target()));
  ASSERT_EQ(aside, bundle_aside_path(target()));

  enum class Before { Nothing, Installed, InstalledAndStaleStaging, OnlyAside };
  enum class Fault { None, Copy, Swap };
  const struct {
    std::string name;
    Before before;
    Fault fault;
    std::optional<std::string> error;
  } cases[] = {
      {"fresh", Before::Nothing, Fault::None, std::nullopt},
      {"replacing", Before::Installed, Fault::None, std::nullopt},
      {"over a stale staging folder", Before::InstalledAndStaleStaging, Fault::None, std::nullopt},
      {"copy fails", Before::Installed, Fault::Copy, std::string(kCopyFailedText)},
      {"copy fails with nothing installed", Before::Nothing, Fault::Copy, std::string(kCopyFailedText)},
      {"swap fails", Before::Installed, Fault::Swap, errno_text(ENOENT)},
      {"an interrupted swap's copy goes back", Before::OnlyAside, Fault::Copy, std::string(kCopyFailedText)},
      {"an interrupted swap's copy is replaced", Before::OnlyAside, Fault::None, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(user_apps());
    fs::create_directories(user_apps());
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(dir / "elsewhere");
    TempDir::write(dir / "elsewhere/keep", "keep");
    std::optional<ino_t> old_inode;
    if (c.before != Before::Nothing) {
      const fs::path at = c.before == Before::OnlyAside ? aside : target();
      make_bundle(at, "old");
      TempDir::write(at / "Contents/old-only", "old");
      old_inode = inode_of(at);
    }
    if (c.before == Before::InstalledAndStaleStaging) {
      // Half a copy from an earlier attempt, and a link inside it that must not be followed.
      TempDir::write(staging / "Contents/half", "half");
      fs::create_directory_symlink(dir / "elsewhere", staging / "Contents/out");
    }
    fake.copier = [&](const fs::path& from, const fs::path& to) -> Outcome {
      if (c.fault == Fault::Copy) {
        // Fails after leaving most of a copy behind, as a full disk would.
        EXPECT_TRUE(platform::copy_tree_in_process(from, to));
        return fail(errno_text(ENOSPC));
      }
      auto made = platform::copy_tree_in_process(from, to);
      // The staged copy vanishes before it can be put in place.
      if (c.fault == Fault::Swap) fs::remove_all(to);
      return made;
    };

    const auto placed = put_app_bundle_in_place(source(), target());
    if (c.error) {
      ASSERT_FALSE(placed) << c.name;
      EXPECT_EQ(placed.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(placed) << c.name << ": " << placed.error();
    }
    if (!c.error) {
      EXPECT_EQ(tree_of(target()), new_tree) << c.name;
    } else if (old_inode) {
      // The old copy itself is back in place, untouched.
      EXPECT_EQ(inode_of(target()), *old_inode) << c.name;
      EXPECT_EQ(TempDir::read(target() / "Contents/old-only"), "old") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(target())) << c.name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << c.name;
    EXPECT_EQ(TempDir::read(dir / "elsewhere/keep"), "keep") << c.name;
    // Only the bundle and nothing else is left in the folder.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(user_apps())) entries += (void(e), 1);
    EXPECT_EQ(entries, fs::exists(target()) ? 1u : 0u) << c.name;
  }
}

// --- the whole installation --------------------------------------------------------------------

class SelfInstall : public Swap {
 protected:
  void SetUp() override {
    make_bundle(source());
    fake.executable = source() / "Contents/MacOS/Korvane";
    fake.copier = [this](const fs::path& from, const fs::path& to) {
      note("copy");
      return platform::host().copy_tree(from, to);
    };
    // The relaunched copy: a real control server that writes its control.json, as the new copy
    // does once it runs.
    fake.on_launch_app = [this](const testing::FakePlatform::AppLaunch&) {
      note("launch");
      auto run = [this] {
        if (new_copy_delay.count() > 0) std::this_thread::sleep_for(new_copy_delay);
        auto started = start_control_server(new_copy_state, [this](std::string_view method, std::string_view path,
                                                                   const Json& body, AppState&) -> RouteResult {
          note(fmt::format("{} {} {}", method, path, dump_compact(body)));
          if (!new_copy_answers) return route_error_from_text("no route");
          return Json{{"ok", true}};
        });
        ASSERT_TRUE(started) << started.error();
        // Named as the installed copy's own process names itself: a Korvane other than this one.
        Json control = Json::parse(TempDir::read(home() / "control.json"));
        control["pid"] = new_copy_process.pid();
        TempDir::write(home() / "control.json", control.dump());
        if (new_copy.server) stop_control_server(*new_copy.server);
        new_copy = std::move(*started);
      };
      if (new_copy_delay.count() > 0)
        new_copy_thread = std::thread(run);
      else
        run();
    };
  }
  void TearDown() override {
    if (new_copy_thread.joinable()) new_copy_thread.join();
    if (new_copy.server) stop_control_server(*new_copy.server);
  }

  void note(std::string what) {
    std::lock_guard l(mutex);
    events.push_back(std::move(what));
  }
  std::vector<std::string> noted() {
    std::lock_guard l(mutex);
    return events;
  }
  void write_settings(bool setup_done, bool autostart) {
    Settings s = Settings::defaults();
    s.setup_done = setup_done;
    s.autostart = autostart;
    TempDir::write(home() / "settings.json", serialize_settings(s));
  }
  int install(std::vector<std::string> args) {
    HomeInstance instance(home());
    EXPECT_EQ(instance.take().taken, HomeLock::Taken::Held);
    const int status = self_install(start_args(std::move(args)), instance);
    EXPECT_FALSE(instance.held());
    // Both locks were let go, so the new copy can take them.
    HomeLock after(home());
    EXPECT_EQ(after.take().taken, HomeLock::Taken::Held);
    return status;
  }
  std::vector<std::string> dialogs() const {
    std::vector<std::string> messages;
    for (const auto& call : fake.run_calls)
      if (!call.empty() && call[0] == fake.places.osascript.string() && call.size() == 10) messages.push_back(call[8]);
    return messages;
  }
  fs::path installed_executable() const { return target() / "Contents/MacOS/Korvane"; }

  std::mutex mutex;
  std::vector<std::string> events;
  std::shared_ptr<AppState> new_copy_state =
      std::make_shared<AppState>(Settings::defaults(), CommandChannel::make().first);
  ControlServerStarted new_copy;
  testing::KorvaneStandIn new_copy_process;
  std::thread new_copy_thread;
  std::chrono::milliseconds new_copy_delay{0};
  bool new_copy_answers = true;
};

TEST_F(SelfInstall, FromADownloadsFolder) {
  // A copy of the app runs already; it agrees to quit and goes.
  testing::TestService running;
  testing::answer_as_running_copy(running);
  testing::KorvaneStandIn running_process;
  TempDir::write(home() / "control.json",
                 fmt::format(R"({{"pid": {}, "port": {}, "token": "t"}})", running_process.pid(), running.port()));
  running.on("POST", "/api/quit", [&](const testing::RecordedRequest& r) {
    note("quit " + r.body);
    fs::remove(home() / "control.json");
    running_process.end();
    return testing::Reply::json(200, Json{{"ok", true}});
  });

  EXPECT_EQ(install({"korvane://pair?key=kvu_x"}), 0);

  EXPECT_EQ(tree_of(target()), tree_of(source()));
  EXPECT_FALSE(fs::exists(user_apps() / "Korvane.installing"));
  EXPECT_EQ(fake.registered_apps, std::vector<fs::path>{target()});
  ASSERT_EQ(fake.app_launches.size(), 1u);
  EXPECT_EQ(fake.app_launches[0].bundle, target());
  EXPECT_EQ(fake.app_launches[0].executable, installed_executable());
  EXPECT_EQ(fake.app_launches[0].args, std::vector<std::string>{"--setup"});
  // In this order: the running copy quits, the copy is made, the new copy starts and gets the
  // link, alone.
  EXPECT_EQ(noted(), (std::vector<std::string>{"quit {}", "copy", "launch",
                                                R"(POST /api/forward {"args":["korvane://pair?key=kvu_x"]})"}));
  EXPECT_TRUE(dialogs().empty());
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(
      fmt::format(" INFO  installed {} at {}", kAppVersion, installed_executable().string())))
      << lines.back();
  // Start at login is on by default: the agent starts the installed copy.
  EXPECT_NE(TempDir::read(launch_agent_path().value()).find("<string>" + installed_executable().string() + "</string>"),
            std::string::npos);
  EXPECT_TRUE(fake.launchctl_calls.empty());
}

TEST_F(SelfInstall, TheRelaunchSaysWhetherSetupIsStillToDo) {
  const struct {
    std::vector<std::string> args;
    bool installed_before, setup_done, autostart;
    std::string relaunch_arg;
  } cases[] = {
      {{}, false, false, true, "--setup"},
      {{}, false, true, true, "--setup"},
      {{}, true, false, false, "--setup"},
      {{"--background"}, true, true, true, "--installed"},
      {{"--quiet"}, false, false, false, "--installed"},
      {{"--QUIET"}, false, false, false, "--setup"},
  };
  for (const auto& c : cases) {
    // The copy started by the previous round has gone again.
    if (new_copy.server) stop_control_server(*new_copy.server);
    new_copy = {};
    fs::remove(home() / "control.json");
    fs::remove_all(user_apps());
    if (c.installed_before) make_bundle(target(), "old");
    write_settings(c.setup_done, c.autostart);
    fake.app_launches.clear();
    fake.launchctl_calls.clear();
    const std::string name = ::testing::PrintToString(c.args) + (c.installed_before ? " installed" : "") +
                             (c.setup_done ? " setup done" : "");
    EXPECT_EQ(install(c.args), 0) << name;
    ASSERT_EQ(fake.app_launches.size(), 1u) << name;
    EXPECT_EQ(fake.app_launches[0].args, std::vector<std::string>{c.relaunch_arg}) << name;
    EXPECT_EQ(tree_of(target()), tree_of(source())) << name;
    EXPECT_EQ(fs::exists(launch_agent_path().value()), c.autostart) << name;
    EXPECT_EQ(fake.launchctl_calls.size(), c.autostart ? 0u : 1u) << name;
  }
  // Without a link nothing is posted.
  EXPECT_EQ(noted().size(), 2 * std::size(cases));
  for (const auto& e : noted()) EXPECT_TRUE(e == "copy" || e == "launch") << e;
}

TEST_F(SelfInstall, FailuresAreShownAndEndWithStatusOne) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    bool launched;
  } cases[] = {
      {"the copy fails",
       [&] { ASSERT_EQ(::mkfifo((source() / "Contents/Resources/pipe").c_str(), 0644), 0); },
       std::string(kCopyFailedText), false},
      {"the folder cannot be made",
       [&] {
         TempDir::write(dir / "file", "x");
         fake.home = dir / "file/user";
       },
       errno_text(ENOTDIR), false},
      {"the relaunch cannot start", [&] { fake.launch_app_error = "Permission denied"; }, "Permission denied", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(user_apps());
    make_bundle(target(), "old");
    const ino_t old_inode = inode_of(target());
    fake.run_calls.clear();
    fake.app_launches.clear();
    c.arrange();

    EXPECT_EQ(install({"korvane://pair?key=kvu_x"}), 1) << c.name;

    EXPECT_EQ(dialogs(), std::vector<std::string>{"Korvane could not be installed: " + c.text}) << c.name;
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" ERROR install failed: " + c.text)) << lines.back();
    EXPECT_EQ(fake.app_launches.size(), c.launched ? 1u : 0u) << c.name;
    if (!c.launched) {
      EXPECT_EQ(inode_of(target()), old_inode) << c.name;
    }
    // The link goes nowhere after a failure.
    for (const auto& e : noted()) EXPECT_FALSE(e.starts_with("POST")) << c.name;

    fs::remove(source() / "Contents/Resources/pipe");
    fake.home = dir / "user";
    fake.launch_app_error.reset();
  }
}

TEST_F(SelfInstall, WithoutAHomeFolderNothingIsInstalled) {
  // A running copy that would be asked to quit.
  testing::TestService running;
  testing::answer_as_running_copy(running);
  TempDir::write(home() / "control.json", fmt::format(R"({{"port": {}, "token": "t"}})", running.port()));
  fake.home.reset();
  ASSERT_TRUE(self_install_wanted({}));

  EXPECT_EQ(install({"korvane://pair?key=kvu_x"}), 1);

  const std::string text(kNoHomeFolderText);
  EXPECT_EQ(dialogs(), std::vector<std::string>{"Korvane could not be installed: " + text});
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" ERROR install failed: " + text)) << lines.back();
  EXPECT_TRUE(running.requests().empty()) << "the running copy is left alone";
  EXPECT_TRUE(fake.copy_calls.empty());
  EXPECT_TRUE(fake.app_launches.empty());
  EXPECT_TRUE(noted().empty());
}

TEST_F(SelfInstall, IntoTheSystemFolderOnlyWhenItTakesAFile) {
  enum class System { Missing, Closed, Open };
  const struct {
    const char* name;
    System system;
    bool for_everyone;
  } cases[] = {
      {"system folder missing", System::Missing, false},
      {"system folder closed", System::Closed, false},
      {"system folder open", System::Open, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (new_copy.server) stop_control_server(*new_copy.server);
    new_copy = {};
    fs::remove(home() / "control.json");
    fs::remove_all(user_apps());
    fs::remove_all(system_apps());
    fake.app_launches.clear();
    fake.registered_apps.clear();
    if (c.system == System::Open) fs::create_directories(system_apps());
    std::optional<ClosedFolder> closed;
    if (c.system == System::Closed) {
      closed.emplace(system_apps());
      if (!closed->closed()) GTEST_SKIP() << "this process can write to any folder";
    }

    EXPECT_EQ(install({}), 0);

    const fs::path expected = (c.for_everyone ? system_apps() : user_apps()) / "Korvane.app";
    EXPECT_EQ(tree_of(expected), tree_of(source()));
    EXPECT_EQ(fake.registered_apps, std::vector<fs::path>{expected});
    ASSERT_EQ(fake.app_launches.size(), 1u);
    EXPECT_EQ(fake.app_launches[0].bundle, expected);
    EXPECT_TRUE(dialogs().empty());
    // The other folder got nothing, and no staging folder or test file was left behind.
    if (c.for_everyone) {
      EXPECT_FALSE(fs::exists(user_apps()));
      EXPECT_EQ(std::distance(fs::directory_iterator(system_apps()), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(fs::exists(system_apps()), c.system == System::Closed);
      if (c.system == System::Closed) {
        EXPECT_TRUE(fs::is_empty(system_apps()));
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(user_apps()), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(SelfInstall, WithoutAHomeFolderNothingLandsAnywhere) {
  // Whatever a relative path would reach lands here.
  testing::ScopedWorkingFolder work(dir / "work");
  ASSERT_TRUE(work.entered());
  // No home known, or a HOME that is empty or relative: none of them is a home folder.
  const struct {
    const char* name;
    std::optional<fs::path> home;
    bool system_open;
  } cases[] = {
      {"no home, system folder missing", std::nullopt, false},
      {"no home, system folder open", std::nullopt, true},
      {"an empty HOME, system folder missing", fs::path(""), false},
      {"an empty HOME, system folder open", fs::path(""), true},
      {"a relative HOME, system folder missing", fs::path("rel"), false},
      {"a relative HOME, system folder open", fs::path("rel"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.home = c.home;
    fs::remove_all(system_apps());
    if (c.system_open) fs::create_directories(system_apps());
    fake.run_calls.clear();
    ASSERT_TRUE(self_install_wanted({}));

    EXPECT_EQ(install({"korvane://pair?key=kvu_x"}), 1);

    EXPECT_EQ(dialogs(), std::vector<std::string>{"Korvane could not be installed: " + std::string(kNoHomeFolderText)});
    EXPECT_TRUE(fake.copy_calls.empty());
    EXPECT_TRUE(fake.app_launches.empty());
    EXPECT_TRUE(fake.registered_apps.empty());
    EXPECT_TRUE(fs::is_empty(dir / "work"));
    EXPECT_EQ(fs::exists(system_apps()), c.system_open);
    if (c.system_open) {
      EXPECT_TRUE(fs::is_empty(system_apps()));
    }
    EXPECT_FALSE(fs::exists(dir / "user"));
    EXPECT_TRUE(noted().empty());
  }
}

TEST_F(SelfInstall, WithoutABundleThereIsNothingToInstall) {
  fake.executable = dir / "Downloads/korvane";
  EXPECT_EQ(install({}), 1);
  EXPECT_EQ(dialogs(), std::vector<std::string>{"Korvane could not be installed: run the app from its .app bundle"});
  EXPECT_TRUE(fake.copy_calls.empty());
  EXPECT_TRUE(fake.app_launches.empty());
}

TEST_F(SelfInstall, TheLinkWaitsForTheNewCopy) {
  // The new copy takes a while before its control server runs: the link is posted until it is
  // taken.
  new_copy_delay = 1s;
  EXPECT_EQ(install({"KORVANE://Settings"}), 0);
  const auto got = noted();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back(), R"(POST /api/forward {"args":["KORVANE://Settings"]})");
}

TEST_F(SelfInstall, TheLinkGoesOnlyToTheNewCopy) {
  // control.json still names the copy that quit; whoever listens on its port now must not get
  // the link (which may hold an upload key) or the token.
  testing::TestService stranger;
  stranger.on("POST", "/api/forward", [](const testing::RecordedRequest&) {
    return testing::Reply::json(200, Json{{"ok", true}});
  });
  TempDir::write(home() / "control.json", fmt::format(R"({{"port": {}, "token": "old"}})", stranger.port()));
  new_copy_delay = 500ms;
  fake.on_launch_app(testing::FakePlatform::AppLaunch{});
  EXPECT_TRUE(post_link_to_installed_copy("korvane://pair?key=kvu_x", std::string("old"), 10s, 100ms));
  EXPECT_TRUE(stranger.requests().empty());
  const auto got = noted();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), R"(POST /api/forward {"args":["korvane://pair?key=kvu_x"]})");
}

TEST_F(SelfInstall, ALinkThatIsNeverTakenIsGivenUp) {
  new_copy_answers = false;
  fake.on_launch_app(testing::FakePlatform::AppLaunch{});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(post_link_to_installed_copy("korvane://x", std::nullopt, 1200ms, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  // Given up at its limit, with ten times that allowed for a loaded machine.
  EXPECT_LT(took, 10 * 1200ms);
  std::size_t posts = 0;
  for (const auto& e : noted()) posts += e.starts_with("POST /api/forward");
  EXPECT_GE(posts, 2u);
  EXPECT_LE(posts, 5u);
}

// A copy of an earlier build runs from the bundle about to be replaced. It cannot prove that it
// holds the home, and is asked to quit all the same, with the token of the control.json that
// names it and nothing more; the install waits until its lock and process have gone.
TEST_F(SelfInstall, AnEarlierCopyIsAskedToQuitFirst) {
  testing::TestService running;
  testing::EarlierCopy copy(home(), running, "earlier-token");
  running.on("POST", "/api/quit", [&](const testing::RecordedRequest& r) {
    if (r.header(kTokenHeader) != "earlier-token") return testing::Reply::json(403, Json{{"error", "forbidden"}});
    note("quit " + r.body);
    copy.end_after(300ms);
    return testing::Reply::json(200, Json{{"ok", true}});
  });
  HomeInstance instance(home());
  ASSERT_EQ(instance.take().taken, HomeLock::Taken::HeldElsewhere);
  EXPECT_EQ(self_install(start_args({"korvane://pair?key=kvu_x"}), instance), 0);
  EXPECT_TRUE(copy.ended());
  EXPECT_FALSE(instance.held());
  EXPECT_EQ(noted(), (std::vector<std::string>{"quit {}", "copy", "launch",
                                                R"(POST /api/forward {"args":["korvane://pair?key=kvu_x"]})"}));
  EXPECT_EQ(running.count("POST", "/api/forward"), 0u);
}

// The installed copy never takes the link: the self-install says so, as a start that is not
// answered does, rather than end as if the link had been handled.
TEST_F(SelfInstall, ALinkTheInstalledCopyNeverTookIsSaid) {
  new_copy_answers = false;
  EXPECT_EQ(install({"korvane://pair?key=kvu_x"}), kAlreadyRunningExitStatus);
  EXPECT_EQ(dialogs(), std::vector<std::string>{std::string(kLinkNotHandedText)});
  EXPECT_NE(TempDir::read(home() / "app.log").find(std::string("WARN  ") + std::string(kLinkNotHandedText)),
            std::string::npos);
}

}  // namespace
}  // namespace kv
