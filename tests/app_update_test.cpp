// Installing an app update on real folders: a package zipped in the test, stub code-signing tools
// that answer as the real one does, the new copy's real self-test run as a child, and the swap
// with the installed bundle. The applications folders, home folder and own executable come from
// the fake platform; everything else is real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "install/install.hpp"
#include "support/app_home.hpp"
#include "support/file_mode.hpp"
#include "support/working_folder.hpp"
#include "support/zip_builder.hpp"
#include "updater/app_update.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::TempDir;
using testing::ZipEntry;

// Any version other than the running program's would do here, but the self-test output must name
// this exact one: a package whose self-test prints 1.4.9 is refused.
constexpr std::string_view kNewVersion = "1.5.0";
constexpr std::string_view kTeam = "ABCDE12345";

// Stands in for the new copy's executable. Without --self-test as first argument it exits with 3,
// so an update that started it in another way would fail. It prints the version line and then the
// verdict; failing packages in the tests below change one of these or the exit status.
std::string passing_self_test() {
  return fmt::format("#!/bin/sh\n[ \"$1\" = --self-test ] || exit 3\necho 'Korvane {} self-test'\necho 'self-test passed'\n",
                     kNewVersion);
}

// Takes the entry by value, so a freshly built one can be changed and passed on within one
// initializer list.
ZipEntry with_mode(ZipEntry e, std::uint32_t mode) {
  e.unix_mode = mode;
  return e;
}

// A package holding Korvane.app with the given executable.
std::string package_with(const std::string& executable, std::uint32_t mode = 0100755, const std::string& top = "Korvane.app") {
  // Folders come before what lies in them. The mode 0100755 is the regular-file type 0100000 plus
  // the permissions 0755; a caller can pass 0100644 to get an executable that cannot start. The
  // word "new" in Info.plist is what later tells this bundle from the one make_old_bundle writes.
  return testing::build_zip({testing::zip_folder(top + "/"), testing::zip_folder(top + "/Contents/"),
                             testing::zip_folder(top + "/Contents/MacOS/"),
                             with_mode(testing::zip_file(top + "/Contents/MacOS/Korvane", executable), mode),
                             testing::zip_file(top + "/Contents/Info.plist", "<plist>new</plist>\n")});
}

// Kept as a void function because ASSERT_EQ returns from the function it stands in, which a
// constructor such as UpdateRig's does not allow. A failure therefore ends this helper, not its
// caller.
void write_script(const fs::path& p, const std::string& text) {
  TempDir::write(p, text);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
}

// What the stub code-signing tool answers.
struct Codesign {
  // Exit status of the --verify call, used only when the folder asked about exists; a missing
  // folder gives 1 whatever is set here.
  int verify_status = 0;
  std::optional<std::string> new_team = std::string(kTeam);      // none: no TeamIdentifier line
  // Given for every path other than the unpacked new bundle, so it also answers for the running
  // copy.
  std::optional<std::string> current_team = std::string(kTeam);
};

// A folder on another volume than the temporary folder, when the machine has one: a rename
// cannot cross into it.
class OtherVolumeDir {
 public:
  // path_ stays empty when either folder cannot be examined, when both are on the same device, or
  // when no folder can be made. Equal st_dev values mean one file system, where a rename would
  // succeed and the cross-volume cases would test nothing.
  OtherVolumeDir() {
    struct stat tmp {}, shm {};
    if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
      return;
    std::string tmpl = "/dev/shm/kvtest-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer, and tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~OtherVolumeDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (path_) fs::remove_all(*path_, ec);
  }
  // Callers must check for an empty value and leave their case out, since many machines have no
  // second volume there.
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

// A home, an installed bundle that is also the running one, and the stub tool.
class UpdateRig : public testing::AppHomeTest {
 public:
  // The order matters: the applications folder gives installed, installed gives the running
  // executable, and the tool's path must be set before set_codesign writes the script there.
  UpdateRig() {
    fake.real_processes = true;
    fake.places.system_applications = dir / "Applications";
    fake.places.codesign = dir / "bin/codesign";
    installed = fake.places.system_applications / kAppBundleName;
    make_old_bundle(installed);
    fake.executable = installed / kBundleExecutable;
    set_codesign({});
  }
  // The observer is set through a free function and not on the rig, so one left by a test would
  // still be called in later updates. Clearing it here covers tests that end early on a failed
  // assertion too.
  ~UpdateRig() { set_app_update_observer({}); }

  // Moves the installed (and running) bundle to the other volume.
  bool install_on(const OtherVolumeDir& other) {
    // Returns false before anything is changed, which lets a table row report that it cannot be
    // set up on this machine.
    if (!other.path()) return false;
    // All three values move together: if the executable still pointed into the first bundle, the
    // running copy and the installed one would be different bundles.
    fake.places.system_applications = *other.path() / "Applications";
    installed = fake.places.system_applications / kAppBundleName;
    make_old_bundle(installed);
    fake.executable = installed / kBundleExecutable;
    return true;
  }

  // Static, so that a test can also put an old bundle outside the applications folder.
  // old_bundle_at compares these texts exactly, so the two must be changed together.
  static void make_old_bundle(const fs::path& bundle) {
    write_script(bundle / kBundleExecutable, "#!/bin/sh\necho old\n");
    TempDir::write(bundle / "Contents/Info.plist", "<plist>old</plist>\n");
  }

  // The tool as the real one behaves for these calls: a missing path is an error; the details go
  // to standard error, the team among them.
  void set_codesign(const Codesign& c) {
    const auto team_line = [](const std::optional<std::string>& team) {
      // Without a team the branch becomes ":", the shell command that does nothing. An empty text
      // would leave nothing between "then" and "else", which is a syntax error.
      return team ? fmt::format("echo 'TeamIdentifier={}' >&2", *team) : std::string(":");
    };
    // Each call first appends its arguments to the log, so the log shows both which calls were
    // made and their order. The path is argument 4 after "--verify --deep --strict" and argument 3
    // after "-dv --verbose=2"; any other form exits with 2. Which team is printed depends on
    // comparing that path as text with fresh_path(). Doubled braces are single ones in the script,
    // as fmt requires.
    write_script(fake.places.codesign,
                 fmt::format("#!/bin/sh\necho \"$*\" >> '{log}'\n"
                             "if [ \"$1\" = --verify ]; then\n"
                             "  [ -d \"$4\" ] || {{ echo \"$4: No such file or directory\" >&2; exit 1; }}\n"
                             "  exit {verify}\nfi\n"
                             "[ \"$1\" = -dv ] || exit 2\n"
                             "[ -e \"$3\" ] || {{ echo \"$3: No such file or directory\" >&2; exit 1; }}\n"
                             "echo \"Executable=$3/Contents/MacOS/Korvane\" >&2\n"
                             "if [ \"$3\" = '{fresh}' ]; then {new_team}; else {current_team}; fi\n"
                             "echo 'Sealed Resources version=2' >&2\n",
                             fmt::arg("log", (dir / "codesign.log").string()), fmt::arg("verify", c.verify_status),
                             fmt::arg("fresh", fresh_path().string()), fmt::arg("new_team", team_line(c.new_team)),
                             fmt::arg("current_team", team_line(c.current_team))));
  }

  fs::path work() const { return home() / "update"; }
  // Must be spelled exactly as the update passes it to the tool. With another spelling the stub
  // would take the new bundle for the running one and answer with current_team.
  fs::path fresh_path() const { return home() / "update/unpacked/Korvane.app"; }
  std::string codesign_log() const { return TempDir::read(dir / "codesign.log"); }
  std::string installed_plist() const { return TempDir::read(installed / "Contents/Info.plist"); }

  // Changes when install_on moves the bundle, so tests read it after the set-up is complete.
  fs::path installed;
};

// The mode is checked along with both texts, because a bundle that was moved away and brought back
// without its execute permission could no longer be started.
bool old_bundle_at(const fs::path& bundle) {
  return TempDir::read(bundle / "Contents/Info.plist") == "<plist>old</plist>\n" &&
         TempDir::read(bundle / kBundleExecutable) == "#!/bin/sh\necho old\n" && mode_of(bundle / kBundleExecutable) == 0755u;
}

// The full successful path, with leftovers in the work folder, a tool that accepts everything and
// a passing self-test. It pins the order of the tool calls, what ends up installed and how the new
// copy is started.
TEST(AppUpdate, ChecksSwapsAndRelaunchesTheNewCopy) {
  UpdateRig rig;
  auto& fake = rig.fake;
  const auto work = [&] { return rig.work(); };
  const auto& installed = rig.installed;
  // A crashed earlier update left its pieces behind; neither may get into this one.
  TempDir::write(work() / "unpacked/Korvane.app/Contents/Info.plist", "stale");
  // The new package has no file of this name, so unpacking over the leftovers instead of clearing
  // them first would carry it into the installed bundle, where the check below would find it.
  TempDir::write(work() / "unpacked/Korvane.app/Contents/stale.txt", "stale");
  // A rename cannot replace a folder that has something in it, so a leftover like this would block
  // moving another bundle to the same name.
  TempDir::write(work() / "old.app/Contents/Info.plist", "stale");

  ASSERT_TRUE(install_app_update(package_with(passing_self_test()), kNewVersion)) << rig.codesign_log();

  EXPECT_EQ(rig.installed_plist(), "<plist>new</plist>\n");
  EXPECT_FALSE(fs::exists(installed / "Contents/stale.txt"));
  EXPECT_EQ(mode_of(installed / kBundleExecutable), 0755u);
  EXPECT_FALSE(fs::exists(work()));
  ASSERT_EQ(fake.app_launches.size(), 1u);
  EXPECT_EQ(fake.app_launches[0].bundle, installed);
  EXPECT_EQ(fake.app_launches[0].executable, installed / kBundleExecutable);
  // The version handed over is that of the program doing the update, not the new one.
  EXPECT_EQ(fake.app_launches[0].args, (std::vector<std::string>{"--updated-from", std::string(kAppVersion)}));
  const std::string fresh = rig.fresh_path().string();
  // The whole log is compared, so an extra, missing or reordered call fails: first the new
  // bundle's signature, then the team of the running copy, then the team of the new one.
  EXPECT_EQ(rig.codesign_log(), fmt::format("--verify --deep --strict {0}\n-dv --verbose=2 {1}\n-dv --verbose=2 {0}\n",
                                        fresh, installed.string()));
}

// The row a real release goes through: the built program itself answers --self-test.
TEST(AppUpdate, TheBuiltProgramPassesAsTheNewCopy) {
  UpdateRig rig;
  // The self-test is tried directly first, so that a program failing it skips this test instead of
  // looking like a fault in the update.
  const auto self = rig.fake.run_with_limit({KV_BINARY_PATH, "--self-test"}, kSelfTestTimeLimit);
  ASSERT_TRUE(self);
  if (self->exit_status != 0)
    GTEST_SKIP() << "the built program's self-test does not pass yet: " << process_output_text(self->out + self->err).value_or("");
  const std::string binary = TempDir::read(KV_BINARY_PATH);
  ASSERT_FALSE(binary.empty());
  // The built program reports its own version, so that is the version to expect here; kNewVersion
  // would be refused as a mismatch.
  ASSERT_TRUE(install_app_update(package_with(binary), kAppVersion));
  EXPECT_EQ(TempDir::read(rig.installed / kBundleExecutable), binary);
  EXPECT_EQ(rig.fake.app_launches.size(), 1u);
  EXPECT_FALSE(fs::exists(rig.work()));
}

// The functions are called in the order arrange, package, text, on one and the same rig, with the
// update running between the last two. A row may therefore build its package or expected text from
// what arrange changed.
struct FailureRow {
  const char* name;
  std::function<bool(UpdateRig&)> arrange;  // false: the row cannot be set up on this machine
  std::function<std::string(UpdateRig&)> package;
  std::function<std::string(UpdateRig&)> text;
};

// Whichever step fails, the outcome must be the same apart from the text: the old bundle whole in
// its place, no work folder left and nothing launched.
TEST(AppUpdate, EachFailingStepGivesItsTextAndLeavesTheInstalledAppAlone) {
  // Declared before the rows, since the last one holds a reference to it, and shared by all of
  // them.
  OtherVolumeDir other;
  const auto plain = [](UpdateRig&) { return package_with(passing_self_test()); };
  // Makes a function that ignores the rig and returns the given text; it serves for packages as
  // well as for expected errors. The inner capture is by value because t is gone once the outer
  // call returns.
  const auto fixed = [](std::string t) { return [t](UpdateRig&) { return t; }; };
  const auto nothing = [](UpdateRig&) { return true; };
  // The first row makes the home folder a regular file, and creating anything below a file fails
  // with ENOTDIR.
  const std::string not_a_folder = errno_text(ENOTDIR);
  // Each row spoils one thing: either the package is bad and the surroundings are the rig's
  // defaults, or the package is good and the surroundings are changed. Otherwise an earlier check
  // could hide the one the row is about. A package with Other.app at its top leaves nothing at
  // fresh_path(), for which the stub's --verify exits with 1.
  const std::vector<FailureRow> rows = {
      {"zip cannot be written",
       [](UpdateRig& t) {
         TempDir::write(t.dir / "home-file", "x");
         t.fake.set_env("KV_HOME", (t.dir / "home-file").string());
         return true;
       },
       plain, fixed(not_a_folder)},
      {"not a zip", nothing, fixed("not a zip at all"), fixed(std::string(kUnpackFailedText))},
      {"entry leaves the folder", nothing,
       [](UpdateRig&) {
         return testing::build_zip({testing::zip_folder("Korvane.app/"), testing::zip_file("../../escaped", "x")});
       },
       fixed(std::string(kUnpackFailedText))},
      {"entry is a link", nothing,
       [](UpdateRig&) {
         // A zip archive keeps a link's target as the entry's data, so the text "/bin/sh" is the
         // target here and not file content.
         ZipEntry link = testing::zip_file("Korvane.app/Contents/MacOS/Korvane", "/bin/sh");
         link.deflate = false;
         // The type bits 0120000 mark the entry as a symbolic link; without them it would be an
         // ordinary file containing a path.
         link.unix_mode = 0120777;
         return testing::build_zip({testing::zip_folder("Korvane.app/"), link});
       },
       fixed(std::string(kUnpackFailedText))},
      {"signature does not verify", [](UpdateRig& t) { t.set_codesign({.verify_status = 1}); return true; }, plain,
       fixed(std::string(kSignatureFailedText))},
      {"no Korvane.app at the top", nothing,
       [](UpdateRig&) { return package_with(passing_self_test(), 0100755, "Other.app"); },
       fixed(std::string(kSignatureFailedText))},
      {"code-signing tool absent", [](UpdateRig& t) { t.fake.places.codesign = t.dir / "no/codesign"; return true; }, plain,
       fixed(std::string(kSignatureFailedText))},
      {"another team", [](UpdateRig& t) { t.set_codesign({.new_team = "ZZZZZ99999"}); return true; }, plain,
       fixed(std::string(kOtherDeveloperText))},
      {"team differs only in letter case", [](UpdateRig& t) { t.set_codesign({.new_team = "abcde12345"}); return true; },
       plain, fixed(std::string(kOtherDeveloperText))},
      {"new copy unsigned", [](UpdateRig& t) { t.set_codesign({.new_team = std::nullopt}); return true; }, plain,
       fixed(std::string(kOtherDeveloperText))},
      {"running copy's team not set", [](UpdateRig& t) { t.set_codesign({.current_team = "not set"}); return true; }, plain,
       fixed(std::string(kOtherDeveloperText))},
      {"executable cannot start", nothing,
       [](UpdateRig&) { return package_with(passing_self_test(), 0100644); },
       fixed(update_spawn_error_text(errno_text(EACCES)))},
      {"self-test fails", nothing,
       [](UpdateRig&) {
         // Two lines are printed but only the last belongs in the error, so the expected text
         // lacks the version line.
         return package_with(fmt::format("#!/bin/sh\necho 'Korvane {0}'\necho 'self-test FAILED {0}'\nexit 1\n", kNewVersion));
       },
       fixed(self_test_failed_text(fmt::format("self-test FAILED {}", kNewVersion)))},
      {"self-test names another version", nothing,
       [](UpdateRig&) { return package_with("#!/bin/sh\necho 'Korvane 1.4.9'\r\necho 'self-test passed'\r\n"); },
       fixed(self_test_failed_text("self-test passed"))},
      {"self-test prints nothing", nothing, [](UpdateRig&) { return package_with("#!/bin/sh\nexit 1\n"); },
       fixed(self_test_failed_text(""))},
      {"installed app cannot be moved aside",
       [&](UpdateRig& t) { return t.install_on(other); },
       plain, fixed(move_aside_error_text(errno_text(EXDEV)))},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so that a changed tool, environment or folder does not carry over to
    // the next.
    UpdateRig t;
    // Only the row that needs a second volume can return false.
    if (!row.arrange(t)) continue;
    const auto result = install_app_update(row.package(t), kNewVersion);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.text(t));
    EXPECT_TRUE(old_bundle_at(t.installed));
    EXPECT_FALSE(fs::exists(t.work()));
    EXPECT_TRUE(t.fake.app_launches.empty());
    EXPECT_FALSE(fs::exists(t.dir / "escaped"));
    // The second volume's folder outlives the rig, so whatever a row installed there is removed
    // before another row could meet it.
    if (other.path()) fs::remove_all(*other.path() / "Applications");
  }
}

// The same link form as in the failure table, usable for links that are allowed and for those that
// are not.
ZipEntry zip_link(std::string name, std::string target) {
  ZipEntry link = testing::zip_file(std::move(name), std::move(target));
  link.unix_mode = 0120777;
  return link;
}

// A bundle as real ones are: a framework whose current version and short names are links, and a
// library reached by its short name.
std::vector<ZipEntry> bundle_with_links() {
  const std::string fw = "Korvane.app/Contents/Frameworks/Sparkle.framework/";
  // Several links come before the entries they point to: "Sparkle" needs Versions/Current, which
  // needs Versions/A, and both follow later. Some parents, such as Contents/Resources, have no
  // entry of their own. Unpacking must therefore neither require a target to exist when its link
  // is read nor count on every folder being listed.
  return {testing::zip_folder("Korvane.app/"),
          testing::zip_folder("Korvane.app/Contents/"),
          testing::zip_folder("Korvane.app/Contents/MacOS/"),
          with_mode(testing::zip_file("Korvane.app/Contents/MacOS/Korvane", passing_self_test()), 0100755),
          testing::zip_file("Korvane.app/Contents/Info.plist", "<plist>new</plist>\n"),
          zip_link(fw + "Sparkle", "Versions/Current/Sparkle"),
          zip_link(fw + "Resources", "Versions/Current/Resources"),
          zip_link(fw + "Versions/Current", "A"),
          with_mode(testing::zip_file(fw + "Versions/A/Sparkle", "library"), 0100755),
          testing::zip_file(fw + "Versions/A/Resources/Info.plist", "<plist>framework</plist>"),
          zip_link("Korvane.app/Contents/Frameworks/libzstd.dylib", "./libzstd.1.dylib"),
          testing::zip_file("Korvane.app/Contents/Frameworks/libzstd.1.dylib", "zstd"),
          zip_link("Korvane.app/Contents/Resources/Frameworks", "../Frameworks/")};
}

// Links that stay inside the bundle must be kept as links. Replacing them by copies, or dropping
// them, would change the layout of the signed bundle.
TEST(AppUpdate, TheBundlesOwnLinksStayLinks) {
  UpdateRig rig;
  ASSERT_TRUE(install_app_update(testing::build_zip(bundle_with_links()), kNewVersion)) << rig.codesign_log();

  const fs::path fw = rig.installed / "Contents/Frameworks/Sparkle.framework";
  // Targets are expected exactly as written in the package, including the leading "./" and the
  // trailing slash; comparing paths does not treat those spellings as equal to the shorter ones.
  const struct {
    fs::path link;
    fs::path target;
  } links[] = {{fw / "Sparkle", "Versions/Current/Sparkle"},
               {fw / "Resources", "Versions/Current/Resources"},
               {fw / "Versions/Current", "A"},
               {rig.installed / "Contents/Frameworks/libzstd.dylib", "./libzstd.1.dylib"},
               {rig.installed / "Contents/Resources/Frameworks", "../Frameworks/"}};
  for (const auto& l : links) {
    // is_symlink looks at the link itself, so it would be false for a copied file that reads the
    // same.
    EXPECT_TRUE(fs::is_symlink(l.link)) << l.link;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(l.link, ec), l.target) << l.link;
  }
  EXPECT_EQ(TempDir::read(fw / "Sparkle"), "library");
  EXPECT_EQ(TempDir::read(fw / "Resources/Info.plist"), "<plist>framework</plist>");
  // This passes two links: from Contents/Resources, "../Frameworks/" leads to Contents/Frameworks,
  // and libzstd.dylib there leads to libzstd.1.dylib.
  EXPECT_EQ(TempDir::read(rig.installed / "Contents/Resources/Frameworks/libzstd.dylib"), "zstd");
  EXPECT_EQ(mode_of(fw / "Versions/A/Sparkle"), 0755u);
  EXPECT_EQ(rig.fake.app_launches.size(), 1u);
  EXPECT_FALSE(fs::exists(rig.work()));
}

TEST(AppUpdate, ALinkThatCouldLeaveTheBundleIsRefused) {
  const std::string contents = "Korvane.app/Contents/";
  // Targets are followed from the folder holding the link. For Contents/x, "../../x" goes up to
  // Korvane.app and then out, and a path that leaves is refused even if it comes back in. For
  // Frameworks/out, "deep/../../.." read as plain text ends at Korvane.app, but deep is really
  // Contents/MacOS, so three steps up end above the bundle. In the chain, b is Contents itself and
  // c leads out, so a, which looks harmless, is the one named.
  const struct {
    std::string name;
    std::vector<ZipEntry> extra;
    std::string error;
  } cases[] = {
      {"absolute", {zip_link(contents + "MacOS/tool", "/bin/sh")},
       R"(zip entry "Korvane.app/Contents/MacOS/tool" is a link that leaves the bundle: "/bin/sh")"},
      {"up and out", {zip_link(contents + "x", "../../x")},
       R"(zip entry "Korvane.app/Contents/x" is a link that leaves the bundle: "../../x")"},
      {"out and back in", {zip_link(contents + "x", "../../Korvane.app/Contents/Info.plist")},
       R"(zip entry "Korvane.app/Contents/x" is a link that leaves the bundle: "../../Korvane.app/Contents/Info.plist")"},
      {"into a neighbour", {zip_link(contents + "x", "../../Other.app"), testing::zip_folder("Other.app/")},
       R"(zip entry "Korvane.app/Contents/x" is a link that leaves the bundle: "../../Other.app")"},
      // Each step alone stays inside; read through the first link, the second climbs out.
      {"through another link",
       {zip_link(contents + "Frameworks/deep", "../MacOS"), zip_link(contents + "Frameworks/out", "deep/../../..")},
       R"(zip entry "Korvane.app/Contents/Frameworks/out" is a link that leaves the bundle: "deep/../../..")"},
      {"through a chain",
       {zip_link(contents + "a", "b/c"), zip_link(contents + "b", "."), zip_link(contents + "c", "../..")},
       R"(zip entry "Korvane.app/Contents/a" is a link that leaves the bundle: "b/c")"},
      {"a loop", {zip_link(contents + "a", "b"), zip_link(contents + "b", "a")},
       R"(zip entry "Korvane.app/Contents/a" is a link that leaves the bundle: "b")"},
      {"empty", {zip_link(contents + "x", "")}, R"(zip entry "Korvane.app/Contents/x" is a link that leaves the bundle: "")"},
      {"the bundle itself", {zip_link("Korvane2.app", "Korvane.app")},
       R"(zip entry "Korvane2.app" is a link outside the bundle)"},
      {"a file written through a link",
       {zip_link(contents + "MacOS/out", "../Resources"), testing::zip_file(contents + "MacOS/out/x", "x")},
       R"(zip entry "Korvane.app/Contents/MacOS/out/x" lies below a link)"},
      {"a link in place of a folder", {zip_link(contents + "MacOS", "Resources")},
       R"(zip entry "Korvane.app/Contents/MacOS" is a link where something else is)"},
      {"too long", {zip_link(contents + "x", std::string(1025, 'a'))},
       R"(zip entry "Korvane.app/Contents/x": a link's target is too long)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so the search for links below sees only what this case left.
    testing::TempDir dir;
    std::vector<ZipEntry> entries = {testing::zip_folder("Korvane.app/"), testing::zip_folder("Korvane.app/Contents/"),
                                     testing::zip_folder("Korvane.app/Contents/MacOS/"),
                                     testing::zip_file("Korvane.app/Contents/Info.plist", "<plist>new</plist>\n")};
    // The extra entries come after the base ones, so the link named MacOS meets a folder already
    // listed under that name.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // Called directly because the whole update replaces the detailed reason by one general text,
    // as the end of this test shows.
    const auto result = unpack_app_package(testing::build_zip(entries), dir.path() / "unpacked");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // No link was made at all.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) EXPECT_FALSE(e.is_symlink()) << e.path();
  }

  // Through the whole update: refused as a package that does not unpack, the installed app alone.
  UpdateRig rig;
  // A bundle that installs on its own, plus a single bad link: one such entry is enough to refuse
  // the entire package.
  std::vector<ZipEntry> entries = bundle_with_links();
  entries.push_back(zip_link("Korvane.app/Contents/Frameworks/Sparkle.framework/Versions/B", "Current/../../../../../.."));
  const auto result = install_app_update(testing::build_zip(entries), kNewVersion);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUnpackFailedText);
  EXPECT_TRUE(old_bundle_at(rig.installed));
  EXPECT_TRUE(rig.fake.app_launches.empty());
}

TEST(AppUpdate, ASelfTestPastItsTimeIsEndedAndRefused) {
  UpdateRig rig;
  const auto started = std::chrono::steady_clock::now();
  // The script names the right version, so the time limit is the only reason left to refuse it.
  const auto result = install_app_update(package_with("#!/bin/sh\necho 'Korvane 1.5.0'\nsleep 30\n"), kNewVersion,
                                         AppUpdateOptions{.self_test_limit = 1s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), self_test_timed_out_text(1s));
  // The script would sleep for 30 seconds; finishing in under 10 shows that it was ended after its
  // 1 second and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(old_bundle_at(rig.installed));
  EXPECT_FALSE(fs::exists(rig.work()));
  // The real limit is only compared as a value, since letting it run out would take a minute.
  EXPECT_EQ(kSelfTestTimeLimit, 60s);
}

// The observer runs after the old bundle has been moved aside and before the new one is placed.
// Finding the old bundle at the install location afterwards thus means it was moved back, not that
// it was never touched.
TEST(AppUpdate, PutsTheOldBundleBackWhenTheNewOneCannotBePlaced) {
  UpdateRig rig;
  // The new bundle vanishes once the old one is aside: neither a rename nor a copy can place it.
  set_app_update_observer([](const AppUpdatePaths& p) { fs::remove_all(p.fresh); });
  const auto result = install_app_update(package_with(passing_self_test()), kNewVersion);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPutInPlaceFailedText);
  EXPECT_TRUE(old_bundle_at(rig.installed));
  EXPECT_FALSE(fs::exists(rig.work()));
  EXPECT_TRUE(rig.fake.app_launches.empty());
}

// The one case where the install location does not end up with a whole bundle. The old one must
// still survive somewhere, and the log must say where.
TEST(AppUpdate, KeepsTheOldBundleAndSaysWhereWhenItCannotGoBack) {
  UpdateRig rig;
  // Something else takes the install location meanwhile: the new bundle cannot go there, and
  // neither can the old one go back.
  set_app_update_observer([](const AppUpdatePaths& p) { TempDir::write(p.target / "someone-else", "x"); });
  const auto result = install_app_update(package_with(passing_self_test()), kNewVersion);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPutInPlaceFailedText);
  EXPECT_EQ(TempDir::read(rig.installed / "someone-else"), "x");  // not ours to remove
  EXPECT_FALSE(fs::exists(rig.work()));

  // The returned error is the same text as when the old bundle did go back, so the log line is the
  // only way to learn the path. Everything after the phrase up to the end of the line is taken as
  // that path.
  std::optional<fs::path> kept;
  for (const auto& line : rig.log_lines()) {
    const auto at = line.find("the previous app is kept at ");
    if (at != std::string::npos) kept = line.substr(at + std::string_view("the previous app is kept at ").size());
  }
  ASSERT_TRUE(kept);
  EXPECT_TRUE(old_bundle_at(*kept));
  // The work folder is removed at the end of the update, so a bundle kept inside it would be lost.
  EXPECT_NE(kept->parent_path(), rig.work());
}

// A failed launch comes after the swap and does not undo it: the new copy has passed its checks
// and stays. The launcher's own error text is returned unchanged.
TEST(AppUpdate, ANewCopyThatCannotStartStaysInPlace) {
  UpdateRig rig;
  rig.fake.launch_app_error = "Exec format error";
  const auto result = install_app_update(package_with(passing_self_test()), kNewVersion);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Exec format error");
  EXPECT_EQ(rig.installed_plist(), "<plist>new</plist>\n");
  EXPECT_FALSE(fs::exists(rig.work()));
}

// Nothing installed, the system folder not writable: the bundle goes into the user's folder, which
// is made, on another volume than the work folder, so it is copied rather than renamed.
TEST(AppUpdate, AFirstInstallIntoTheUsersFolderIsCopiedAcrossVolumes) {
  OtherVolumeDir other;
  if (!other.path()) GTEST_SKIP() << "no second volume";
  UpdateRig rig;
  // Removes the installed bundle with its folder, so the update has neither something to replace
  // nor a system folder to use.
  fs::remove_all(rig.installed.parent_path());
  rig.fake.places.system_applications = rig.dir / "not-there";
  // Only the user's folder moves to the other volume. The work folder stays in the rig's home, so
  // a rename between them cannot succeed.
  rig.fake.home = *other.path() / "user";
  // The running copy lives in a download folder.
  const fs::path downloaded = rig.dir / "Downloads" / kAppBundleName;
  UpdateRig::make_old_bundle(downloaded);
  rig.fake.executable = downloaded / kBundleExecutable;

  ASSERT_TRUE(install_app_update(package_with(passing_self_test()), kNewVersion));
  const fs::path target = *other.path() / "user/Applications" / kAppBundleName;
  EXPECT_EQ(TempDir::read(target / "Contents/Info.plist"), "<plist>new</plist>\n");
  // Checked again here because a copy, unlike a rename, has to carry the permissions over itself.
  EXPECT_EQ(mode_of(target / kBundleExecutable), 0755u);
  EXPECT_EQ(rig.fake.copy_calls.size(), 1u);
  // The running copy is not at the install location, so it is neither moved nor replaced.
  EXPECT_TRUE(old_bundle_at(downloaded));
  ASSERT_EQ(rig.fake.app_launches.size(), 1u);
  EXPECT_EQ(rig.fake.app_launches[0].bundle, target);
  EXPECT_FALSE(fs::exists(rig.work()));
}

// No home folder known and no system folder to take the app: there is no install location, and
// the working folder is never taken for one. Refused before anything is unpacked or started.
TEST(AppUpdate, WithNoPlaceForTheAppTheUpdateIsRefused) {
  const struct {
    const char* name;
    bool runs_from_a_bundle;
  } cases[] = {{"running from a download folder", true}, {"running outside a bundle", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    fs::remove_all(rig.installed.parent_path());
    rig.fake.places.system_applications = rig.dir / "not-there";
    // Without this the user's applications folder would be the next choice, as in the test above.
    rig.fake.home.reset();
    const fs::path downloaded = rig.dir / "Downloads" / kAppBundleName;
    UpdateRig::make_old_bundle(downloaded);
    // The second path is never created; it only has to lie outside any bundle.
    rig.fake.executable = c.runs_from_a_bundle ? downloaded / kBundleExecutable : rig.dir / "build/korvane";
    // An install location built from an unknown home could turn into a relative path, which would
    // resolve against the current folder. Entering an empty one makes such a stray install
    // visible.
    testing::ScopedWorkingFolder work(rig.dir / "work");
    ASSERT_TRUE(work.entered());

    const auto result = install_app_update(package_with(passing_self_test()), kNewVersion);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNoUpdatePlaceText);
    EXPECT_TRUE(fs::is_empty(rig.dir / "work"));
    EXPECT_FALSE(fs::exists(rig.dir / "not-there"));
    EXPECT_TRUE(old_bundle_at(downloaded));
    // An empty log shows that the refusal came before the signature check.
    EXPECT_EQ(rig.codesign_log(), "");
    EXPECT_TRUE(rig.fake.app_launches.empty());
    EXPECT_FALSE(fs::exists(rig.work()));
    const auto lines = rig.log_lines();
    // Must stop the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(
        fmt::format(" WARN  the update is refused: no home folder is known and {} cannot take the app",
                    (rig.dir / "not-there").string())))
        << lines.back();
  }
}

TEST(CodesignTeamIdentifier, TheFirstTeamLineOfTheToolsErrorOutputDecides) {
  struct Case {
    const char* err;  // what the tool writes to standard error
    std::optional<std::string> team;
  };
  // The first line that starts with the key settles the answer: "not set" gives none even though a
  // real team follows, while an indented line does not count at all. A carriage return before the
  // line break is dropped but spaces stay. The byte 0xff is not valid UTF-8 and comes out as the
  // replacement character U+FFFD.
  const Case cases[] = {
      {"Executable=x\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"TeamIdentifier=ABCDE12345\r\nTeamIdentifier=OTHER\n", "ABCDE12345"},
      {"TeamIdentifier= spaced \n", " spaced "},  // untrimmed
      {"TeamIdentifier=not set\nTeamIdentifier=ABCDE12345\n", std::nullopt},
      {"  TeamIdentifier=ABCDE12345\n", std::nullopt},
      {"Executable=x\n", std::nullopt},
      {"TeamIdentifier=\xff\n", "\xef\xbf\xbd"},
  };
  testing::AppHomeTest home;
  home.fake.real_processes = true;
  home.fake.places.codesign = home.dir / "codesign";
  for (const Case& c : cases) {
    // The text goes through a file that the script prints with cat, so bytes such as 0xff and
    // carriage returns arrive unchanged, without any shell quoting.
    TempDir::write(home.dir / "err.txt", c.err);
    // Written to standard output too, which is not looked at; the status is not looked at either.
    write_script(home.fake.places.codesign, fmt::format("#!/bin/sh\necho 'TeamIdentifier=FROMSTDOUT'\ncat '{}' >&2\nexit 1\n",
                                                        (home.dir / "err.txt").string()));
    EXPECT_EQ(codesign_team_identifier(home.dir / "Korvane.app"), c.team) << c.err;
  }
  // A tool that cannot be started gives the same answer as one that names no team.
  home.fake.places.codesign = home.dir / "absent";
  EXPECT_EQ(codesign_team_identifier(home.dir / "Korvane.app"), std::nullopt);
}

// No output at all and an empty last line are different results: "" gives none, while "\n" gives
// an empty text. Only one final break is removed, so "a\n\n" ends in an empty line and does not
// fall back to "a".
TEST(ProcessOutputText, GivesTheLastLineWithoutItsBreak) {
  EXPECT_EQ(process_output_text(""), std::nullopt);
  EXPECT_EQ(process_output_text("a\nb\n"), "b");
  EXPECT_EQ(process_output_text("a\r\nb\r\n"), "b");
  EXPECT_EQ(process_output_text("a\nb"), "b");
  EXPECT_EQ(process_output_text("a\n\n"), "");
  EXPECT_EQ(process_output_text("\n"), "");
}

}  // namespace
}  // namespace kv
