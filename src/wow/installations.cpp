/*
 * Turns candidate paths from the settings, two fixed places and the launcher's database into a
 * list of game clients, and finds addon saved data inside client folders. In discover_wow_clients
 * a candidate is led to its root, a root already seen under the same display_path text is dropped,
 * and a flavour-named folder with signs of use becomes a WowClient. The flavour decided there
 * later picks the installations whose stats files are read. Names are sorted before use, so
 * results do not depend on the order the disk gives. A folder that cannot be opened counts as
 * empty.
 */
#include "wow/installations.hpp"

#include <algorithm>
#include <system_error>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kv {

namespace fs = std::filesystem;

// The match is exact and case-sensitive. A word that gives no flavour lets make_client keep the
// one it found itself.
std::optional<Flavor> flavor_from_word(std::string_view word) {
  if (word == "forever") return Flavor::Forever;
  if (word == "classic_era") return Flavor::ClassicEra;
  return std::nullopt;
}

std::string_view flavor_word(Flavor f) { return f == Flavor::Forever ? "forever" : "classic_era"; }

// Needs at least one character between the underscores: "__" is refused, "_x_" passes.
bool is_flavor_folder_name(std::string_view name) {
  return name.size() > 2 && name.front() == '_' && name.back() == '_';
}

std::string display_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that does not resolve keeps its links and ".." parts, so two spellings of a missing
  // folder stay different texts.
  if (ec) resolved = path;
  return unicode_lower(utf8_lossy(resolved.native()));
}

namespace {

// The error_code form makes a missing or unreadable path read as false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entries of a folder, sorted by name so every machine sees the same order; none when it
// cannot be listed.
std::optional<std::vector<fs::path>> sorted_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path());
  }
  // Compares raw bytes, not by locale, so "_Z_" comes before "_a_".
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

// The root an installation candidate leads to, looking at most three folders up.
std::optional<fs::path> root_of(const fs::path& candidate) {
  fs::path p = candidate;
  // Level 0 is the candidate itself, so its parent and grandparent are the furthest folders tried.
  // For "/g/_forever_/Wow.app" level 0 finds no flavour folder, level 1 is "_forever_" itself, and
  // the root is "/g".
  for (int level = 0; level < 3; ++level) {
    if (level > 0) {
      // At the top of the file system parent_path gives the same path again, so going on would be
      // pointless.
      if (!p.has_relative_path()) break;
      p = p.parent_path();
    }
    if (!is_dir(p)) continue;
    if (is_flavor_folder_name(p.filename().native())) return p.parent_path();
    auto entries = sorted_entries(p);
    // A folder that cannot be listed does not end the search, since its parent may still lead to a
    // root.
    if (!entries) continue;
    for (const fs::path& e : *entries)
      if (is_flavor_folder_name(e.filename().native()) && is_dir(e)) return p;
  }
  return std::nullopt;
}

// Comparing part by part keeps a folder's contents next to it: "/a/b" comes before "/a-b" here,
// while as plain text '-' would sort before '/'.
bool components_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The order matters: when two candidates lead to the same root, discover_wow_clients keeps the
// spelling of the earlier one, so the user's own roots win. Nothing is checked for existence here;
// root_of does that.
std::vector<fs::path> candidates(const Settings& settings) {
  auto& plat = platform::current();
  std::vector<fs::path> out;
  for (const std::string& r : settings.wow_roots) out.emplace_back(r);
  out.push_back(plat.locations().system_applications / "World of Warcraft");
  if (auto home = platform::home_folder()) out.push_back(*home / "Applications/World of Warcraft");
  std::vector<fs::path> launcher;
  // When the read gives nothing, only the launcher's candidates are missing.
  if (auto bytes = read_file_limited(plat.locations().launcher_product_db, kProductDbReadLimit))
    for (const std::string& p : product_db_paths(*bytes)) launcher.emplace_back(p);
  // unique drops neighbours only, so equal paths must first be brought together.
  std::sort(launcher.begin(), launcher.end(), components_less);
  launcher.erase(std::unique(launcher.begin(), launcher.end(),
                             [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
                 launcher.end());
  out.insert(out.end(), launcher.begin(), launcher.end());
  return out;
}

// Gives none for an unreadable file or invalid UTF-8. The text is lower-cased because make_client
// searches it for lower-case words.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return ascii_lower(*bytes);
}

// Tries the evidence in a fixed order and stops at the first that fits: folder name, .flavor.info,
// stats saved data. The user's override comes last and so beats them. A client that fits nothing
// is still returned, without a flavour.
WowClient make_client(const fs::path& root, const fs::path& folder, const Settings& settings) {
  WowClient c;
  c.root = root;
  c.folder = folder;
  c.name = utf8_lossy(folder.filename().native());
  const std::string lower = ascii_lower(c.name);
  // "forever" may stand anywhere in the name, but "_classic_era_" must be the whole name:
  // "_classic_era_ptr_" goes on to the .flavor.info test.
  if (lower.find("forever") != std::string::npos) {
    c.flavor = Flavor::Forever;
    c.flavor_source = "folder name " + c.name;
  } else if (lower == "_classic_era_") {
    c.flavor = Flavor::ClassicEra;
    c.flavor_source = "folder name " + c.name;
  } else if (auto info = read_text_file(folder / ".flavor.info");
             info && (info->find("forever") != std::string::npos ||
                      (info->find("wow_classic_era") != std::string::npos && info->find("ptr") == std::string::npos &&
                       info->find("beta") == std::string::npos))) {
    // The condition let in only texts with one of the two words, so without "forever" it is
    // Classic Era. With both words, "forever" wins.
    c.flavor = info->find("forever") != std::string::npos ? Flavor::Forever : Flavor::ClassicEra;
    c.flavor_source = ".flavor.info";
  } else if (!stats_saved_variables_files(folder).empty()) {
    c.flavor = Flavor::Forever;
    c.flavor_source = "VI-Divav saved data";
  } else {
    c.flavor_source = "not a client we use";
  }
  // The key is the folder's text as joined from the root, not its display_path form.
  auto it = settings.client_overrides.find(utf8_lossy(folder.native()));
  if (it != settings.client_overrides.end()) {
    // "ignore" sets only the flag and leaves the flavour found above; stats_installations tests
    // both. Any other word that is no flavour changes nothing.
    if (it->second == "ignore") {
      c.ignored = true;
    } else if (auto f = flavor_from_word(it->second)) {
      c.flavor = f;
      c.flavor_source = "set by you";
    }
  }
  return c;
}

}  // namespace

void flush_product_db_run(std::string& run, std::vector<std::string>& paths) {
  constexpr std::string_view game = "World of Warcraft";
  std::string text = std::move(run);
  // A moved-from string has no guaranteed content, and the early returns below must leave the run
  // empty for the caller's next bytes.
  run.clear();
  if (text.size() < 8) return;
  const auto at = text.find(game);
  if (at == std::string::npos) return;
  // Cuts off what follows the game's name, so a path to something inside the installation becomes
  // the installation's own folder.
  text.resize(at + game.size());
  std::size_t start;
  // Bytes before the path may be printable too and are dropped. In "*-C:/Games/World of Warcraft"
  // the ":/" is at 3, so the path starts at 2, the drive letter. The lone slash is tried last, as
  // it would lose the "C:".
  if (auto drive = text.find(":/"); drive != std::string::npos) {
    start = drive == 0 ? 0 : drive - 1;
  } else if (auto back = text.find(":\\"); back != std::string::npos) {
    start = back == 0 ? 0 : back - 1;
  } else if (auto slash = text.find('/'); slash != std::string::npos) {
    start = slash;
  } else {
    return;
  }
  paths.push_back(text.substr(start));
}

std::vector<std::string> product_db_paths(std::string_view bytes) {
  std::vector<std::string> paths;
  std::string run;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b <= 0x7E) run.push_back(ch);
    else flush_product_db_run(run, paths);
  }
  // A run that reaches the end of the bytes has no closing byte after it, so it is closed here.
  flush_product_db_run(run, paths);
  return paths;
}

std::vector<fs::path> saved_variables_files(const fs::path& client_folder, std::string_view addon) {
  std::vector<fs::path> out;
  auto accounts = sorted_entries(client_folder / "WTF/Account");
  if (!accounts) return out;
  for (const fs::path& account : *accounts) {
    if (!is_dir(account)) continue;
    fs::path file = account / "SavedVariables" / (std::string(addon) + ".lua");
    if (is_file(file)) out.push_back(std::move(file));
  }
  return out;
}

// The two names are never mixed: if one account has the new file and another only the old one,
// just the new file is given.
std::vector<fs::path> stats_saved_variables_files(const fs::path& client_folder) {
  std::vector<fs::path> files = saved_variables_files(client_folder, kStatsAddon);
  if (files.empty()) files = saved_variables_files(client_folder, kOlderStatsFileName);
  return files;
}

std::vector<WowClient> stats_installations(const std::vector<WowClient>& installs) {
  std::vector<WowClient> out;
  for (const auto& c : installs)
    if (c.flavor == Flavor::Forever && !c.ignored) out.push_back(c);
  return out;
}

std::vector<fs::path> stats_saved_files(const std::vector<WowClient>& installs) {
  std::vector<fs::path> files;
  for (const WowClient& client : stats_installations(installs))
    for (fs::path& file : stats_saved_variables_files(client.folder)) files.push_back(std::move(file));
  return files;
}

std::vector<fs::path> character_saved_variables_files(const fs::path& client_folder, std::string_view addon) {
  std::vector<fs::path> out;
  const std::string file_name = std::string(addon) + ".lua";
  auto accounts = sorted_entries(client_folder / "WTF/Account");
  if (!accounts) return out;
  for (const fs::path& account : *accounts) {
    if (!is_dir(account)) continue;
    auto realms = sorted_entries(account);
    if (!realms) continue;
    for (const fs::path& realm : *realms) {
      // An account folder holds its own SavedVariables beside the realms; taken as a realm, its
      // entries would pass for characters.
      if (realm.filename() == "SavedVariables" || !is_dir(realm)) continue;
      auto characters = sorted_entries(realm);
      if (!characters) continue;
      for (const fs::path& character : *characters) {
        fs::path file = character / "SavedVariables" / file_name;
        if (is_file(file)) out.push_back(std::move(file));
      }
    }
  }
  return out;
}

std::vector<WowClient> discover_wow_clients(const Settings& settings) {
  std::vector<fs::path> roots;
  std::vector<std::string> seen;
  for (const fs::path& candidate : candidates(settings)) {
    auto root = root_of(candidate);
    if (!root) continue;
    // Only the comparison uses the resolved, lower-cased text. The root is kept as reached,
    // because client folders and the override keys are built from it.
    std::string key = display_path(*root);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    roots.push_back(*root);
  }
  std::vector<WowClient> clients;
  for (const fs::path& root : roots) {
    auto entries = sorted_entries(root);
    if (!entries) continue;
    for (const fs::path& e : *entries) {
      if (!is_dir(e) || !is_flavor_folder_name(e.filename().native())) continue;
      // One of the four marks is enough; a flavour-named folder with none of them is passed over.
      if (!is_dir(e / "WTF") && !is_dir(e / "Interface") && !is_dir(e / "Logs") && !is_file(e / ".flavor.info"))
        continue;
      clients.push_back(make_client(root, e, settings));
    }
  }
  return clients;
}

}  // namespace kv
