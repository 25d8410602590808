// The addon installer on real game folders: what each installation gets for each package
// (versions, switches, flavours, a running game, replaced folders), the clean-up of leftovers,
// and the migration of the replaced addons' saved data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "addons/installer.hpp"
#include "core/fs.hpp"
#include "outbox/installed_report.hpp"
#include "support/addon_zip.hpp"
#include "support/app_home.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::addon_package;
using testing::addon_toc;
using testing::TempDir;

using Texts = std::vector<std::string>;

// Builds real client folders in a temporary place, runs the installer on them and reads the
// outcome back from the disk, the report and the state. gtest makes a new fixture for each test,
// so nothing carries over from one test to another, but passes within one test share the folders
// and the state.
class Installer : public ::testing::Test, public testing::AppHomeTest {
 protected:
  // Creates the bare client folder and nothing inside it, so an addons folder found later was made
  // by the test or by the installer.
  WowClient client(const std::string& name, std::optional<Flavor> flavor, bool ignored = false) const {
    WowClient c;
    c.root = dir.path() / "games";
    c.name = name;
    c.folder = c.root / name;
    c.flavor = flavor;
    c.ignored = ignored;
    fs::create_directories(c.folder);
    return c;
  }
  // The text by which the installer's reports and log lines name an installation, such as
  // "_forever_ (<root>)".
  static std::string label(const WowClient& c) { return fmt::format("{} ({})", c.name, c.root.string()); }
  static fs::path addon(const WowClient& c, const std::string& name) { return addons_folder(c.folder) / name; }
  // Imitates the result of running_game_clients for one client. The key must be the display_path
  // text, because runs_in_install looks up that form. The folder must exist by now: display_path
  // resolves links only for existing paths, and the text has to equal the one the installer
  // computes.
  static RunningClients running_in(const WowClient& c) {
    RunningClients r;
    r.installs.insert(display_path(c.folder));
    r.any_running = true;
    return r;
  }
  static std::optional<std::string> version(const WowClient& c, const std::string& name) {
    return read_installed_addon_version(c.folder, name);
  }

  // Handed to the installer by reference. Its pending_addon_updates maps a client folder's text to
  // the names of the packages that wait for the game to close.
  State state;
};

// Runs one package through combinations of what is installed, the switch, a running game and a
// folder to be replaced. The rows are independent: the game folders are rebuilt and the pending
// list is set again before each pass.
TEST_F(Installer, DecisionTable) {
  // What the VA-Dodov folder holds before the pass. NoVersionLine has a TOC without a version,
  // while NoToc has only a Lua file; both read as no installed version, but only NoToc is left
  // alone when the addon is switched off.
  enum class Before { None, Same, Older, Newer, NoVersionLine, NoToc };
  struct Case {
    const char* what;
    Before before;
    bool speed_on;
    bool game_runs;
    bool replaced_folder;  // the Tarnwick folder that the package replaces is there
    // Expected:
    Texts installed, removed, queued;
    std::optional<std::string> version_after;  // of VA-Dodov; "-" for a folder without TOC
    // Whether the package must be on the waiting list afterwards; otherwise the list must be
    // empty.
    bool pending;
  };
  // The "{}" stays open in the table because the installation's label is known only once the loop
  // has made the client.
  const std::string kInstalled = "VA-Dodov 2.1.1 in {}";
  const std::string kQueued = "VA-Dodov 2.1.1 for {}";
  const Case cases[] = {
      {"not installed", Before::None, true, false, false, {kInstalled}, {}, {}, "2.1.1", false},
      {"same version: nothing at all", Before::Same, true, false, false, {}, {}, {}, "2.1.1", false},
      {"older version", Before::Older, true, false, false, {kInstalled}, {}, {}, "2.1.1", false},
      // The game folder may hold a newer build than the app carries: it is never taken back.
      {"newer version: left alone", Before::Newer, true, false, false, {}, {}, {}, "2.10.0", false},
      {"game runs, newer version: nothing waits", Before::Newer, true, true, false, {}, {}, {}, "2.10.0", false},
      {"TOC without a version line", Before::NoVersionLine, true, false, false, {kInstalled}, {}, {}, "2.1.1", false},
      {"folder without a TOC is replaced", Before::NoToc, true, false, false, {kInstalled}, {}, {}, "2.1.1", false},
      {"switched off: removed", Before::Same, false, false, false, {}, {"VA-Dodov from {} (you turned it off)"}, {},
       std::nullopt, false},
      {"switched off, no TOC: left alone", Before::NoToc, false, false, false, {}, {}, {}, "-", false},
      {"switched off while the game runs: removed all the same", Before::Older, false, true, false, {},
       {"VA-Dodov from {} (you turned it off)"}, {}, std::nullopt, false},
      {"game runs: queued, nothing touched", Before::Older, true, true, false, {}, {}, {kQueued}, "2.0.0", true},
      {"game runs, same version: nothing waits", Before::Same, true, true, false, {}, {}, {}, "2.1.1", false},
      {"replaced folder at the current version: removed, not unpacked again", Before::Same, true, false, true, {},
       {"Tarnwick from {}"}, {}, "2.1.1", false},
      {"replaced folder while the game runs: queued", Before::Same, true, true, true, {}, {}, {kQueued}, "2.1.1",
       true},
  };
  // Meant for both flavours and names no saved data to migrate, so the rows differ only in
  // versions, switch, game and replaced folder.
  const auto package = addon_package("VA-Dodov", "2.1.1", {"classic_era", "forever"}, {"Tarnwick"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a row would see the folders of the row before it. It has to come before
    // client(), which creates the game folder anew.
    fs::remove_all(dir.path() / "games");
    const WowClient wow = client("_forever_", Flavor::Forever);
    const fs::path folder = addon(wow, "VA-Dodov");
    switch (c.before) {
      case Before::None: break;
      case Before::Same: TempDir::write(folder / "VA-Dodov.toc", addon_toc("2.1.1")); break;
      case Before::Older: TempDir::write(folder / "VA-Dodov.toc", addon_toc("2.0.0")); break;
      case Before::Newer: TempDir::write(folder / "VA-Dodov.toc", addon_toc("2.10.0")); break;
      case Before::NoVersionLine: TempDir::write(folder / "VA-Dodov.toc", "## Interface: 11507\n"); break;
      case Before::NoToc: TempDir::write(folder / "Main.lua", "-- left over\n"); break;
    }
    if (c.replaced_folder) TempDir::write(addon(wow, "Tarnwick") / "Tarnwick.toc", addon_toc("1.0"));
    // A list from an earlier pass, which a closed game always clears.
    state.pending_addon_updates = {{wow.folder.string(), {"Old"}}};

    // Of the two switches only the second varies. The rows with speed_on false show that it
    // governs VA-Dodov, and that switching off removes the addon even while the game runs, whereas
    // an update waits.
    const auto report = install_companion_addons({wow}, c.game_runs ? running_in(wow) : RunningClients{}, true,
                                                 c.speed_on, state, {package});
    // Puts the label into the expected texts: "Tarnwick from {}" becomes "Tarnwick from _forever_
    // (<root>)". fmt::runtime is needed because the format strings come from table data and cannot
    // be checked at compile time.
    auto fill = [&](const Texts& texts) {
      Texts out;
      for (const auto& t : texts) out.push_back(fmt::format(fmt::runtime(t), label(wow)));
      return out;
    };
    EXPECT_EQ(report.installed, fill(c.installed));
    EXPECT_EQ(report.removed, fill(c.removed));
    EXPECT_EQ(report.queued, fill(c.queued));
    EXPECT_TRUE(report.migrated.empty());
    EXPECT_TRUE(report.errors.empty());
    // A folder without a TOC and a removed folder both read as no version, so the "-" row proves
    // by its leftover file that the folder is still there.
    if (c.version_after == "-") {
      EXPECT_TRUE(fs::exists(folder / "Main.lua"));
      EXPECT_FALSE(version(wow, "VA-Dodov"));
    } else {
      EXPECT_EQ(version(wow, "VA-Dodov"), c.version_after);
    }
    // A row that began with no folder or with only a TOC can have Main.lua just from the unpacked
    // package, so this tells a real unpacking from a changed TOC.
    if (!c.installed.empty()) {
      EXPECT_TRUE(fs::exists(folder / "Main.lua")) << "the package's own files";
    }
    // The replaced folder outlives the pass only when it was there and the game ran. With the game
    // closed it goes even if the package is already at its version.
    EXPECT_EQ(fs::exists(addon(wow, "Tarnwick")), c.replaced_folder && c.game_runs);
    if (c.pending) {
      // The waiting list holds plain names without versions, and the "Old" entry set above is
      // replaced, not added to.
      EXPECT_EQ(state.pending_addon_updates, (std::map<std::string, Texts>{{wow.folder.string(), {"VA-Dodov"}}}));
    } else {
      EXPECT_TRUE(state.pending_addon_updates.empty());
    }
  }
}

// Four installations go through one pass, so one installation's outcome must not leak into
// another's: one for each flavour, one without a flavour and one ignored.
TEST_F(Installer, FlavoursIgnoredInstallationsAndWordsThatNameNoFlavour) {
  const WowClient forever = client("_forever_", Flavor::Forever);
  const WowClient era = client("_classic_era_", Flavor::ClassicEra);
  const WowClient other = client("_ptr_", std::nullopt);
  const WowClient ignored = client("_anniversary_", Flavor::ClassicEra, true);
  state.pending_addon_updates[ignored.folder.string()] = {"VA-Dodov"};
  // A retired addon folder, which the pass would remove from an installation that is not ignored.
  TempDir::write(addons_folder(ignored.folder) / "Korvane/Korvane.toc", addon_toc("0.1"));

  const std::vector<AddonPackage> packages{addon_package("VI-Divav", "0.5.0", {"forever"}),
                                           addon_package("VA-Dodov", "2.1.1", {"classic_era", "forever"}),
                                           addon_package("Oddity", "1.0", {"retail", "wrath"})};
  const auto report =
      install_companion_addons({forever, era, other, ignored}, RunningClients{}, true, true, state, packages);
  // The order is by installation as given, then by package within it, so both texts for _forever_
  // come before the one for _classic_era_.
  EXPECT_EQ(report.installed, (Texts{"VI-Divav 0.5.0 in " + label(forever), "VA-Dodov 2.1.1 in " + label(forever),
                                     "VA-Dodov 2.1.1 in " + label(era)}));
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(version(era, "VI-Divav"), std::nullopt) << "a forever-only package is passed over without a text";
  // Words the app does not know name no flavour, and so match no installation: not even one the
  // app does not use, whose flavour is none as well.
  for (const WowClient& c : {forever, era, other}) EXPECT_FALSE(fs::exists(addon(c, "Oddity")));
  // Where no package fits, not even an empty addons folder is created.
  EXPECT_FALSE(fs::exists(addons_folder(other.folder)));
  // An ignored installation is not touched at all, and keeps its waiting list.
  EXPECT_TRUE(fs::exists(addons_folder(ignored.folder) / "Korvane"));
  EXPECT_EQ(state.pending_addon_updates,
            (std::map<std::string, Texts>{{ignored.folder.string(), {"VA-Dodov"}}}));
  // Asks the rule directly as well: "retail" and "wrath" give no flavour and the client has none,
  // and two missing flavours must not count as equal.
  EXPECT_FALSE(package_supports(packages[2].spec, other));
}

// The same folder is passed twice, first with its game running and then closed. No packages are
// given, so what changes is the work of the clean-up alone.
TEST_F(Installer, LeftoversAndRetiredFoldersWaitForTheGameAndLinksGoAsLinks) {
  const WowClient wow = client("_forever_", Flavor::Forever);
  const fs::path addons = addons_folder(wow.folder);
  TempDir::write(addons / ".kv-staging-VI-Divav-1-2/VI-Divav/x.lua", "x");
  TempDir::write(addons / ".kv-old-VI-Divav-1-2/VI-Divav.toc", "x");
  TempDir::write(addons / "Korvane/Korvane.toc", addon_toc("0.1"));
  // An addon the app knows nothing about, which has to survive the clean-up.
  TempDir::write(addons / "Other/Other.toc", addon_toc("1"));
  // A retired folder and a leftover that are links to the user's own folders elsewhere.
  const fs::path elsewhere = dir.path() / "elsewhere";
  TempDir::write(elsewhere / "keep.txt", "mine");
  // The clean-up has to delete the link itself; a removal that followed it would take keep.txt
  // along.
  fs::create_directory_symlink(elsewhere, addons / "KorvaneSpeedrun");
  fs::create_directory_symlink(elsewhere, addons / ".kv-old-VA-Dodov-3-4");

  // The game runs: nothing is touched, and with no packages nothing waits.
  auto report = install_companion_addons({wow}, running_in(wow), true, true, state, {});
  // The clean-up waits as well while the game runs, and nothing is queued for it: the pending list
  // stays empty, and the next pass with a closed game finds the folders again by itself.
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(fs::exists(addons / ".kv-staging-VI-Divav-1-2"));
  EXPECT_TRUE(fs::exists(addons / "Korvane"));
  EXPECT_TRUE(state.pending_addon_updates.empty());

  // Closed: even with no packages the leftovers and the retired folders go, in their order.
  state.pending_addon_updates[wow.folder.string()] = {"VI-Divav"};
  report = install_companion_addons({wow}, RunningClients{}, true, true, state, {});
  // Only the retired folders are reported. The .kv-staging- and .kv-old- leftovers go without a
  // text, which is why the folder is listed below.
  EXPECT_EQ(report.removed, (Texts{"Korvane from " + label(wow), "KorvaneSpeedrun from " + label(wow)}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(addons)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, Texts{"Other"});
  EXPECT_EQ(TempDir::read(elsewhere / "keep.txt"), "mine") << "what a link points to is never touched";
  EXPECT_TRUE(state.pending_addon_updates.empty());
  // The folder is already gone, so a second removal reports that it removed nothing.
  EXPECT_FALSE(remove_addon_folder_if_present(wow.folder, "Korvane"));
}

// Adds the account paths and the leftover check for tests that move the saved data of a replaced
// addon to its successor's name.
class Migration : public Installer {
 protected:
  fs::path account(const WowClient& c, const std::string& acc) const { return c.folder / "WTF/Account" / acc; }
  // No file of a cut or refused copy is left beside the saved data.
  static void expect_no_copy_leftovers(const fs::path& folder) {
    std::error_code ec;
    // With the error_code a folder that cannot be opened gives an empty walk instead of an
    // exception. The check then passes without having looked at anything, so give it a folder that
    // exists.
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
      EXPECT_FALSE(e.path().filename().string().ends_with(".kv-copy")) << e.path();
  }
};

TEST_F(Migration, AccountWideDataIsCopiedOnceAndTheUsersNewerDataIsKept) {
  const WowClient wow = client("_forever_", Flavor::Forever);
  // The false in Migrate picks the account-wide files; the per-character test below passes true.
  const auto package = addon_package("VI-Divav", "0.5.0", {"forever"}, {"Korvane"}, {Migrate{"Korvane", false}});
  TempDir::write(addons_folder(wow.folder) / "Korvane/Korvane.toc", addon_toc("0.1"));
  const fs::path a = account(wow, "ACC-A") / "SavedVariables", b = account(wow, "ACC-B") / "SavedVariables";
  TempDir::write(a / "Korvane.lua", "KorvaneDB = {a = 1}\n");
  TempDir::write(a / "Korvane.lua.bak", "KorvaneDB = {a = 0}\n");
  TempDir::write(b / "Korvane.lua", "KorvaneDB = {b = 1}\n");
  TempDir::write(b / "VI-Divav.lua", "KorvaneDB = {b = 2}\n");  // the user's newer data

  auto report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  // Only account A is listed, and only by its .lua file; the .bak copied along with it gets no
  // text of its own.
  EXPECT_EQ(report.migrated, Texts{(a / "VI-Divav.lua").string()});
  EXPECT_EQ(TempDir::read(a / "VI-Divav.lua"), "KorvaneDB = {a = 1}\n");
  EXPECT_EQ(TempDir::read(a / "VI-Divav.lua.bak"), "KorvaneDB = {a = 0}\n");
  EXPECT_EQ(TempDir::read(a / "Korvane.lua"), "KorvaneDB = {a = 1}\n") << "the source stays";
  // Account B already had a file under the new name, so its b = 1 is not brought over.
  EXPECT_EQ(TempDir::read(b / "VI-Divav.lua"), "KorvaneDB = {b = 2}\n");
  EXPECT_FALSE(fs::exists(b / "VI-Divav.lua.bak"));
  // The retired folder goes first, so the package has nothing left to replace.
  EXPECT_EQ(report.removed, Texts{"Korvane from " + label(wow)});
  EXPECT_EQ(report.installed, Texts{"VI-Divav 0.5.0 in " + label(wow)});
  expect_no_copy_leftovers(wow.folder);

  // The old addon comes back: its data is not copied a second time.
  TempDir::write(a / "Korvane.lua", "KorvaneDB = {a = 5}\n");
  TempDir::write(addons_folder(wow.folder) / "Korvane/Korvane.toc", addon_toc("0.1"));
  report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  // VI-Divav.lua has been there since the first pass, so it counts as the user's data: a = 1 stays
  // and the a = 5 under the old name is not taken.
  EXPECT_TRUE(report.migrated.empty());
  EXPECT_EQ(TempDir::read(a / "VI-Divav.lua"), "KorvaneDB = {a = 1}\n");
}

// Three characters cover the cases: Ann has only old data, Bob already has new data, and Cid has
// no new file but a new backup.
TEST_F(Migration, PerCharacterDataAndBackupsAreNeverOverwritten) {
  const WowClient wow = client("_classic_era_", Flavor::ClassicEra);
  const auto package =
      addon_package("VA-Dodov", "2.1.1", {"classic_era"}, {"Tarnwick"}, {Migrate{"Tarnwick", true}});
  // The package is already at its version, so this also shows that migration and the removal of
  // the replaced folder do not depend on an unpacking.
  TempDir::write(addons_folder(wow.folder) / "VA-Dodov/VA-Dodov.toc", addon_toc("2.1.1"));
  TempDir::write(addons_folder(wow.folder) / "Tarnwick/Tarnwick.toc", addon_toc("1.0"));
  const fs::path realm = account(wow, "ACC") / "Realm";
  const fs::path c1 = realm / "Ann/SavedVariables", c2 = realm / "Bob/SavedVariables", c3 = realm / "Cid/SavedVariables";
  TempDir::write(c1 / "Tarnwick.lua", "T = 1\n");
  TempDir::write(c2 / "Tarnwick.lua", "T = 2\n");
  TempDir::write(c2 / "VA-Dodov.lua", "V = 2\n");
  TempDir::write(c3 / "Tarnwick.lua", "T = 3\n");
  TempDir::write(c3 / "Tarnwick.lua.bak", "T = 3 old\n");
  TempDir::write(c3 / "VA-Dodov.lua.bak", "V = 3 old\n");
  // The account's own folder is no realm.
  TempDir::write(account(wow, "ACC") / "SavedVariables/Tarnwick.lua", "T = account\n");

  const auto report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  // Characters come in name order. Bob is missing because his VA-Dodov.lua exists; Cid is listed
  // because the .lua and its backup are decided separately, so the data is copied while his own
  // backup stays.
  EXPECT_EQ(report.migrated, (Texts{(c1 / "VA-Dodov.lua").string(), (c3 / "VA-Dodov.lua").string()}));
  EXPECT_EQ(TempDir::read(c1 / "VA-Dodov.lua"), "T = 1\n");
  EXPECT_EQ(TempDir::read(c2 / "VA-Dodov.lua"), "V = 2\n");
  EXPECT_EQ(TempDir::read(c3 / "VA-Dodov.lua"), "T = 3\n");
  EXPECT_EQ(TempDir::read(c3 / "VA-Dodov.lua.bak"), "V = 3 old\n");
  // With per-character migration the account-wide Tarnwick.lua is left where it is and gets no
  // copy.
  EXPECT_FALSE(fs::exists(account(wow, "ACC") / "SavedVariables/VA-Dodov.lua"));
  EXPECT_EQ(report.removed, Texts{"Tarnwick from " + label(wow)});
  EXPECT_TRUE(report.installed.empty()) << "the current version is not unpacked again";
}

TEST_F(Migration, ACutCopyLeavesNoPartAndNeverBlocksALaterMigration) {
  const WowClient wow = client("_forever_", Flavor::Forever);
  const auto package = addon_package("VI-Divav", "0.5.0", {"forever"}, {"Old"}, {Migrate{"Old", false}});
  TempDir::write(addons_folder(wow.folder) / "VI-Divav/VI-Divav.toc", addon_toc("0.5.0"));
  TempDir::write(addons_folder(wow.folder) / "Old/Old.toc", addon_toc("1"));
  const fs::path sv = account(wow, "ACC") / "SavedVariables";
  // Much larger than the 5000 given to the fault below, so the copy breaks off after it has begun.
  const std::string data(100000, 'd');
  TempDir::write(sv / "Old.lua", data);

  // The disk fills in the middle of the copy.
  inject_write_fault(WriteFault{5000, ENOSPC});
  auto report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  // Lifted straight after the pass, because the writes and the second pass below have to succeed.
  inject_write_fault(std::nullopt);
  EXPECT_TRUE(report.migrated.empty());
  EXPECT_FALSE(fs::exists(sv / "VI-Divav.lua")) << "no truncated saved data under the new name";
  expect_no_copy_leftovers(wow.folder);

  // A part left by a process that ended in the middle of a copy does not stand in the way.
  TempDir::write(sv / ".VI-Divav.lua.kv-copy", data.substr(0, 10));
  // Written again so that the second pass has a replaced folder to act on, whatever the first pass
  // did with it.
  TempDir::write(addons_folder(wow.folder) / "Old/Old.toc", addon_toc("1"));
  report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  EXPECT_EQ(report.migrated, Texts{(sv / "VI-Divav.lua").string()});
  // The full 100000 bytes show that the 10 bytes left in the part file were neither taken as the
  // result nor written on to.
  EXPECT_EQ(TempDir::read(sv / "VI-Divav.lua"), data);
  expect_no_copy_leftovers(wow.folder);
}

// An archive that cannot be unpacked must cost only the placement: the steps for the saved data
// and the replaced folder still count and are reported.
TEST_F(Migration, AFailedPlacementKeepsTheMigrationAndRemovals) {
  const WowClient wow = client("_forever_", Flavor::Forever);
  auto package = addon_package("VI-Divav", "0.6.0", {"forever"}, {"Old"}, {Migrate{"Old", false}});
  package.bytes = "this is no zip archive";
  // Older than the package's 0.6.0, so the installer has a reason to try the broken archive.
  TempDir::write(addons_folder(wow.folder) / "VI-Divav/VI-Divav.toc", addon_toc("0.5.0"));
  TempDir::write(addons_folder(wow.folder) / "Old/Old.toc", addon_toc("1"));
  const fs::path sv = account(wow, "ACC") / "SavedVariables";
  TempDir::write(sv / "Old.lua", "O = 1\n");

  const auto report = install_companion_addons({wow}, RunningClients{}, true, true, state, {package});
  EXPECT_EQ(report.migrated, Texts{(sv / "VI-Divav.lua").string()});
  EXPECT_EQ(report.removed, Texts{"Old from " + label(wow)});
  EXPECT_TRUE(report.installed.empty());
  ASSERT_EQ(report.errors.size(), 1u);
  // An error text is "<package> in <label>: " followed by the reason. The reason's wording is not
  // fixed here, only that it follows this prefix.
  EXPECT_TRUE(report.errors[0].starts_with("VI-Divav in " + label(wow) + ": ")) << report.errors[0];
  EXPECT_EQ(version(wow, "VI-Divav"), "0.5.0") << "the installed folder stays as it was";
  // Cuts off the prefix to get the bare reason, which has to appear unchanged in the log line. The
  // log words its beginning differently, so the whole texts cannot be compared.
  const std::string error_text = report.errors[0].substr(("VI-Divav in " + label(wow) + ": ").size());
  // The failure is logged once, and the migration and removal of the same pass add no lines here.
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find(fmt::format("ERROR could not install VI-Divav into {}: {}", label(wow), error_text)),
            std::string::npos)
      << log_lines()[0];
}

// Takes one destination through three states: a regular file, a broken link and nothing. Only the
// last may be written.
TEST_F(Migration, CopyingNeverReplacesAnExistingFile) {
  const fs::path from = dir.path() / "a.lua", to = dir.path() / "b.lua";
  TempDir::write(from, "new");
  TempDir::write(to, "mine");
  EXPECT_FALSE(copy_file_no_replace(from, to));
  EXPECT_EQ(TempDir::read(to), "mine");
  fs::remove(to);
  // exists() follows links and reports false for a broken one, so a test by exists() alone would
  // take this name as free.
  fs::create_symlink(dir.path() / "nowhere", to);  // a broken link is something too
  EXPECT_FALSE(copy_file_no_replace(from, to));
  // Nor may the copy write through the link, which would create the file it points to.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  fs::remove(to);
  EXPECT_TRUE(copy_file_no_replace(from, to));
  EXPECT_EQ(TempDir::read(to), "new");
  // Covers the two refused copies as well as the one that went through.
  expect_no_copy_leftovers(dir.path());
}

// An empty list still gives its brackets. In the texts a quote gets a backslash before it, a
// backslash is doubled and a line end is written as \n, so the list stays on one line.
TEST(QuotedList, DebugQuotesEachText) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a \"b\"", "c\\d\n"}), "[\"a \\\"b\\\"\", \"c\\\\d\\n\"]");
}

}  // namespace
}  // namespace kv
