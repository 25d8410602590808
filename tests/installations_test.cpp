// Finding the game's installations and flavours, and the running game clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "wow/installations.hpp"
#include "wow/running_clients.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using testing::TempDir;

// Runs discovery over a temporary tree. The constructor points the fake platform's applications
// folder, launcher database and home into tmp; a test then builds folders with make_client, adds
// files to them and compares found() with the rows it expects.
class Installations : public ::testing::Test {
 protected:
  Installations() : scope_(fake) {
    fake.places.system_applications = tmp / "Applications";
    fake.places.launcher_product_db = tmp / "product.db";
    fake.home = tmp / "home";
  }
  // Creates a folder with one mark of a client and returns it, so that a test can add more. The
  // .flavor.info marker becomes an empty file, which names no flavour until the test writes to it;
  // another marker becomes a directory.
  fs::path make_client(const fs::path& root, const std::string& name, const std::string& marker = "WTF") {
    const fs::path folder = root / name;
    if (marker == ".flavor.info")
      TempDir::write(folder / marker, "");
    else
      fs::create_directories(folder / marker);
    return folder;
  }
  struct Row {
    std::string root, name, source;
    std::optional<Flavor> flavor;
    bool ignored = false;
  };
  // Roots are given relative to tmp, so expected rows need not hold the temporary path.
  // lexically_relative works on the text alone, so a root reached through a symlink keeps the
  // link's name.
  std::vector<Row> found(const Settings& s = Settings::defaults()) {
    std::vector<Row> rows;
    for (const WowClient& c : discover_wow_clients(s)) {
      EXPECT_EQ(c.folder, c.root / c.name);
      rows.push_back({c.root.lexically_relative(tmp.path()).string(), c.name, c.flavor_source, c.flavor, c.ignored});
    }
    return rows;
  }

  TempDir tmp;
  FakePlatform fake;

 private:
  // Declared after fake because its initialiser takes fake: members are built in declaration order
  // and destroyed in reverse, so fake outlives the scope that refers to it.
  platform::ScopedPlatform scope_;
};

// The tuples hold root, name, source, flavour and ignored, in that order. The type of got is
// deduced because Row is a protected member of the fixture and cannot be named here. The size
// check returns early on a mismatch, which keeps got[i] in range.
void expect_rows(const std::vector<std::tuple<std::string, std::string, std::string, std::optional<Flavor>, bool>>& want,
                 const auto& got) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].root, std::get<0>(want[i])) << i;
    EXPECT_EQ(got[i].name, std::get<1>(want[i])) << i;
    EXPECT_EQ(got[i].source, std::get<2>(want[i])) << i;
    EXPECT_EQ(got[i].flavor, std::get<3>(want[i])) << i;
    EXPECT_EQ(got[i].ignored, std::get<4>(want[i])) << i;
  }
}

TEST_F(Installations, FlavoursByNameInfoFileAndSavedData) {
  const fs::path root = tmp / "Applications/World of Warcraft";
  make_client(root, "_classic_era_", "Interface");
  make_client(root, "_Forever_ptr_", "Logs");
  const fs::path info = make_client(root, "_retail_", ".flavor.info");
  // The flavour word is found although other lines and another word stand before it.
  TempDir::write(info / ".flavor.info", "uid\nWOW\nbranch wow_forever\n");
  const fs::path ptr = make_client(root, "_ptr_", ".flavor.info");
  // This word merely begins like wow_classic_era and gives no flavour, so the answer for _ptr_
  // comes from its saved data below.
  TempDir::write(ptr / ".flavor.info", "wow_classic_era_ptr");
  const fs::path era2 = make_client(root, "_classic_era2_", ".flavor.info");
  TempDir::write(era2 / ".flavor.info", "wow_classic_era");
  const fs::path saved = make_client(root, "_anniversary_");
  TempDir::write(saved / "WTF/Account/ACC2/SavedVariables/VI-Divav.lua", "KorvaneDB = {}");
  // Data saved under the file name Korvane.lua counts as well, and is reported with the same
  // source text as VI-Divav.lua.
  TempDir::write(ptr / "WTF/Account/A/SavedVariables/Korvane.lua", "KorvaneDB = {}");
  // A client without any hint of its flavour is still listed, with no flavour.
  make_client(root, "_unknown_");
  const fs::path broken = make_client(root, "_broken_", ".flavor.info");
  TempDir::write(broken / ".flavor.info", "wow_forever\xff");  // not UTF-8: no answer from it
  // A named pipe gives no answer either, and never holds up the scan.
  const fs::path pipe = make_client(root, "_pipe_");
  ASSERT_EQ(::mkfifo((pipe / ".flavor.info").c_str(), 0644), 0);
  TempDir::write(pipe / "WTF/Account/A/SavedVariables/VI-Divav.lua", "KorvaneDB = {}");
  fs::create_directories(root / "_empty_");  // holds none of the marks of a client
  fs::create_directories(root / "__/WTF");    // too short to be a client folder name
  // Three characters are the shortest name accepted as a client folder.
  make_client(root, "___");
  TempDir::write(root / "_file_", "x");

  // The rows come in byte order of the folder names: a capital F sorts before an underscore and
  // that before small letters, and _classic_era2_ precedes _classic_era_ because 2 sorts before
  // the underscore.
  expect_rows({{"Applications/World of Warcraft", "_Forever_ptr_", "folder name _Forever_ptr_", Flavor::Forever, false},
               {"Applications/World of Warcraft", "___", "not a client we use", std::nullopt, false},
               {"Applications/World of Warcraft", "_anniversary_", "VI-Divav saved data", Flavor::Forever, false},
               {"Applications/World of Warcraft", "_broken_", "not a client we use", std::nullopt, false},
               {"Applications/World of Warcraft", "_classic_era2_", ".flavor.info", Flavor::ClassicEra, false},
               {"Applications/World of Warcraft", "_classic_era_", "folder name _classic_era_", Flavor::ClassicEra, false},
               {"Applications/World of Warcraft", "_pipe_", "VI-Divav saved data", Flavor::Forever, false},
               {"Applications/World of Warcraft", "_ptr_", "VI-Divav saved data", Flavor::Forever, false},
               {"Applications/World of Warcraft", "_retail_", ".flavor.info", Flavor::Forever, false},
               {"Applications/World of Warcraft", "_unknown_", "not a client we use", std::nullopt, false}},
              found());
}

// The main root is reachable through the link, through a folder inside its client and as the
// system's applications folder, yet yields one row, under the link's name. The roots from the
// settings come before the one in the home folder.
TEST_F(Installations, CandidatesRootsAndDuplicates) {
  const fs::path main = tmp / "Applications/World of Warcraft";
  const fs::path era = make_client(main, "_classic_era_");
  fs::create_directories(era / "Interface/AddOns/Deep");
  const fs::path other = tmp / "Games/WoW";
  make_client(other, "_retail_", "Logs");
  fs::create_symlink(main, tmp / "link-to-main");
  const fs::path home_root = tmp / "home/Applications/World of Warcraft";
  make_client(home_root, "_classic_era_");

  Settings s = Settings::defaults();
  s.wow_roots = {(tmp / "link-to-main").string(),        // found first, kept as reached
                 (other / "_retail_").string(),          // a client folder: its parent is the root
                 (era / "Interface/AddOns").string(),    // two levels below a client folder
                 (era / "Interface/AddOns/Deep").string(),  // three levels: nothing
                 (tmp / "missing").string()};
  // The first override replaces the flavour and becomes its source. "ignore" sets the ignored mark
  // and leaves the flavour as found. "Forever" with a capital is no flavour word, so that folder
  // keeps the answer from its name.
  s.client_overrides = {{(other / "_retail_").string(), "classic_era"},
                        {(tmp / "link-to-main/_classic_era_").string(), "ignore"},
                        {(home_root / "_classic_era_").string(), "Forever"}};
  expect_rows({{"link-to-main", "_classic_era_", "folder name _classic_era_", Flavor::ClassicEra, true},
               {"Games/WoW", "_retail_", "set by you", Flavor::ClassicEra, false},
               {"home/Applications/World of Warcraft", "_classic_era_", "folder name _classic_era_", Flavor::ClassicEra,
                false}},
              found(s));
}

TEST_F(Installations, LauncherDatabasePaths) {
  // A path starts at a slash or drive letter and ends with "World of Warcraft"; text around it is
  // dropped, and the name without a path before it gives nothing. The literal before "C:" is split
  // because a \x escape would take the C as another hex digit. The last run needs its length, 19 +
  // 1 + 19 = 39, since it holds a zero byte.
  struct Case {
    std::string run;
    std::vector<std::string> paths;
  } cases[] = {
      {"xx@/Applications/World of Warcraft/_retail_/x", {"/Applications/World of Warcraft"}},
      {"\x01" "C:/Program Files/World of Warcraft\x02", {"C:/Program Files/World of Warcraft"}},
      {"D:\\Games\\World of Warcraft", {"D:\\Games\\World of Warcraft"}},
      {"mentions World of Warcraft only", {}},
      {"/World", {}},
      {std::string("a/World of Warcraft\0b/World of Warcraft", 39), {"/World of Warcraft", "/World of Warcraft"}},
  };
  for (const auto& c : cases) EXPECT_EQ(product_db_paths(c.run), c.paths) << c.run;

  const fs::path root = tmp / "Launcher Games/World of Warcraft";
  make_client(root, "_classic_era_");
  // The root occurs twice, once with a client folder behind it and once alone. Both are cut to the
  // same path, so one row is expected.
  std::string db = "\x12\x08" + root.string() + "/_classic_era_\x1a\x05" + root.string() + std::string(1, '\0');
  TempDir::write(tmp / "product.db", db);
  expect_rows({{"Launcher Games/World of Warcraft", "_classic_era_", "folder name _classic_era_", Flavor::ClassicEra,
                false}},
              found());
  // Only the first 8 MiB of the database are read.
  TempDir::write(tmp / "product.db", std::string(kProductDbReadLimit, '\0') + db);
  // The padding fills the part that is read to its last byte, so the paths start just past it and
  // the client is not found, though its folder is still on disk.
  EXPECT_TRUE(found().empty());
}

TEST_F(Installations, SavedVariablesFilesAndWords) {
  const fs::path c = tmp / "_retail_";
  TempDir::write(c / "WTF/Account/B/SavedVariables/VI-Divav.lua", "");
  TempDir::write(c / "WTF/Account/A/SavedVariables/VI-Divav.lua", "");
  fs::create_directories(c / "WTF/Account/C/SavedVariables/VI-Divav.lua");  // a folder, not a file
  TempDir::write(c / "WTF/Account/SavedVariables/x", "");
  // Account A is expected first although B was written first.
  EXPECT_EQ(saved_variables_files(c, "VI-Divav"), (std::vector<fs::path>{c / "WTF/Account/A/SavedVariables/VI-Divav.lua",
                                                                          c / "WTF/Account/B/SavedVariables/VI-Divav.lua"}));
  EXPECT_TRUE(saved_variables_files(tmp / "none", "VI-Divav").empty());
  // Flavour words are matched with their exact case.
  EXPECT_EQ(flavor_from_word("classic_era"), Flavor::ClassicEra);
  EXPECT_EQ(flavor_from_word("Forever"), std::nullopt);
  EXPECT_FALSE(is_flavor_folder_name("__"));
  EXPECT_TRUE(is_flavor_folder_name("___"));
  // The path need not exist, and lowering the case covers letters beyond ASCII: the two bytes are
  // Ä in UTF-8 and become ä.
  EXPECT_EQ(display_path(tmp / "Missing/\xC3\x84"), unicode_lower(tmp.path().string()) + "/missing/\xC3\xA4");
}

TEST_F(Installations, RunningClients) {
  const fs::path root = tmp / "Applications/World of Warcraft";
  const fs::path retail = make_client(root, "_retail_");
  const fs::path retail2 = make_client(root, "_retail_x_");
  const fs::path era = make_client(root, "_classic_era_");
  // Discovered once for all cases. No _beta_ folder is created, so a client running there is under
  // a known root but in no known installation.
  const auto installs = discover_wow_clients(Settings::defaults());
  auto exe = [](const fs::path& folder, const std::string& name) {
    return (folder / "World of Warcraft.app/Contents/MacOS" / name).string();
  };
  // any tells that a game client runs anywhere, unknown that one runs under a known root outside
  // the installations found. So _beta_ sets both, while Elsewhere, under no known root, sets any
  // alone. Launcher, error reporter and voice proxy do not count, nor does the game's name outside
  // the app bundle.
  struct Case {
    std::vector<std::string> processes;
    std::set<std::string> installs;
    bool any, unknown;
  } cases[] = {
      {{}, {}, false, false},
      {{exe(era, "World of Warcraft")}, {display_path(era)}, true, false},
      // A folder name that extends another's matches both (a plain text prefix).
      {{exe(retail2, "Wow.EXE")}, {display_path(retail), display_path(retail2)}, true, false},
      {{exe(era, "wow"), exe(era, "wowclient"), exe(era, "World of Warcraft Launcher"),
        exe(era, "World of Warcraft Error Reporter"), exe(era, "WowVoiceProxy.exe"),
        (era / "World of Warcraft").string()},
       {},
       false,
       false},
      {{exe(root / "_beta_", "World of Warcraft")}, {}, true, true},
      {{exe(tmp / "Elsewhere", "World of Warcraft")}, {}, true, false},
  };
  for (const auto& c : cases) {
    fake.processes.clear();
    int pid = 100;
    for (const auto& p : c.processes) fake.processes.push_back({pid++, p});
    // Without the rule on process ids this entry would count as a client in era and break the
    // first case, which expects none.
    fake.processes.push_back({0, exe(era, "World of Warcraft")});  // never a real process id
    const RunningClients r = running_game_clients(installs);
    EXPECT_EQ(r.installs, c.installs);
    EXPECT_EQ(r.any_running, c.any);
    EXPECT_EQ(r.unknown_client, c.unknown);
    // An unknown client might be using any installation, so era is then reported as in use even
    // though installs does not contain it.
    EXPECT_EQ(r.runs_in_install(era), c.unknown || c.installs.contains(display_path(era)));
  }
}

// Uses the real platform, as no fake is put in place here.
TEST(HostProcessList, RunsOnThisMachine) {
  const auto processes = platform::host().list_processes();
  bool self = false, client = false;
  for (const auto& p : processes) {
    self |= p.pid == ::getpid() && !p.executable.empty();
    client |= is_game_client_executable(p.executable.string());
  }
  EXPECT_TRUE(self) << "this test's own process, with its executable";
  // Other tests may run a stand-in game client meanwhile, so only agreement is checked.
  EXPECT_EQ(running_game_clients({}).any_running, client);
}

}  // namespace
}  // namespace kv
