/*
 * Carries talent plans from a JSON reply to a Lua file in the game's addon folders. The parser
 * checks the revision first, then builds characters and their plans element by element, dropping
 * those that break a rule. The Lua and summary builders make no checks of their own and print what
 * the structs hold, the Lua one quoting its texts. The writer at the end runs the whole path: it
 * parses and renders once, then compares that one text with what each eligible installation holds
 * and writes where it differs.
 */
#include "addon_data/talent_plans.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "addon_data/fields.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "outbox/installed_report.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The member as an integer for the rules that count a missing or non-integer value as 0.
std::int64_t exact_i64_or_zero(const Json& value, std::string_view name) {
  // Callers reject values below 1, so a missing member, a text or 3.0 fails their range check
  // without a separate test.
  return json_exact_i64_field(value, name).value_or(0);
}

std::string text_member_or(const Json& value, std::string_view name, std::string_view fallback) {
  // Returns the text uncleaned, so a caller must test it against its own character rule before
  // keeping it, as is done for code, class and link.
  const Json* m = json_member(value, name);
  return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

bool valid_class(std::string_view c) {
  return c.size() >= kTalentClassMinBytes && c.size() <= kTalentClassMaxBytes &&
         std::all_of(c.begin(), c.end(), is_ascii_capital);
}

bool valid_code(std::string_view code) {
  // An empty code passes, because all_of is true for an empty range: a plan without a code is
  // kept.
  return code.size() <= kTalentCodeMaxBytes && std::all_of(code.begin(), code.end(), is_ascii_alnum);
}

// A plan element, or nothing when it breaks a rule.
std::optional<TalentPlan> read_plan(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  TalentPlan p;
  p.group = exact_i64_or_zero(element, "group");
  if (p.group != 1 && p.group != 2) return std::nullopt;
  p.id = exact_i64_or_zero(element, "id");
  if (p.id < 1) return std::nullopt;
  p.code = text_member_or(element, "code", "");
  if (!valid_code(p.code)) return std::nullopt;
  // A missing node list rejects the plan, while an empty array is accepted and gives a plan of 0
  // points.
  auto nodes = collect_talent_node_ids(json_member(element, "nodes"));
  if (!nodes) return std::nullopt;
  p.nodes = std::move(*nodes);
  // "Plan" stands in for a missing name only; a name that is empty after cleaning stays empty.
  p.name = json_string_field_or(element, "name", "Plan");
  // An out-of-range level is moved to the nearest limit rather than costing the plan: 5 becomes 10
  // and 75 becomes 60. Without an integer level the default of 60 stays.
  if (auto level = json_exact_i64_field(element, "level"))
    p.level = std::clamp(*level, kTalentLevelMin, kTalentLevelMax);
  // A link that breaks the rule is left empty and the plan is still kept.
  std::string link = text_member_or(element, "link", "");
  if (is_talent_guide_link(link)) p.link = std::move(link);
  return p;
}

std::optional<TalentCharacter> read_character(const Json& element) {
  TalentCharacter c;
  c.name = json_string_field_or(element, "name", "");
  c.class_name = text_member_or(element, "class", "");
  // The name is tested after cleaning, so one made of spaces or control characters alone drops the
  // character.
  if (c.name.empty() || !valid_class(c.class_name)) return std::nullopt;
  const Json* plans = json_member(element, "plans");
  // A character without a plan array is still returned, with no plans.
  if (!plans || !plans->is_array()) return c;
  // The limit counts elements looked at, not plans accepted: after ten bad elements, a good
  // eleventh is not read.
  const std::size_t n = std::min(plans->size(), kTalentPlansRead);
  for (std::size_t i = 0; i < n; ++i) {
    auto plan = read_plan((*plans)[i]);
    // A rejected plan does not take its group, so a later valid plan of the same group can still
    // be used.
    if (!plan) continue;
    // One plan per specialisation: the first wins.
    if (std::any_of(c.plans.begin(), c.plans.end(), [&](const TalentPlan& t) { return t.group == plan->group; }))
      continue;
    c.plans.push_back(std::move(*plan));
  }
  return c;
}

}  // namespace

std::optional<std::int64_t> json_exact_i64_field(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // Large values are held as unsigned and must be compared before the cast: 9223372036854775808
  // would otherwise turn negative.
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

std::string clean_talent_text(std::string_view text) {
  // The repair must come first: the loop below takes each character's length from its lead byte
  // alone, which holds only for well-formed UTF-8.
  const std::string valid = utf8_lossy(text);
  std::string kept;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < valid.size() && count < kTalentNameChars) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, std::min(len, valid.size() - i));
    i += ch.size();
    // Dropped characters skip the count below, so they use up none of the 40.
    if (lead < 0x20 || lead == 0x7F) continue;
    // U+0080 to U+009F: the two-byte sequences C2 80 to C2 9F.
    if (lead == 0xC2 && ch.size() == 2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
    if (ch == "|") {
      kept += '/';
    } else {
      kept += ch;
    }
    ++count;
  }
  // Trimming comes after the limit, so outer spaces use part of it: three spaces followed by 40
  // letters give 37 letters.
  return unicode_trim(kept);
}

std::string json_string_field_or(const Json& value, std::string_view name, std::string_view fallback) {
  const Json* m = json_member(value, name);
  if (!m || !m->is_string()) return std::string(fallback);
  return clean_talent_text(m->get_ref<const std::string&>());
}

std::optional<std::int64_t> next_talent_node_id(const Json& element) {
  if (!element.is_number_integer()) return std::nullopt;
  if (element.is_number_unsigned()) {
    const auto u = element.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kTalentNodeIdMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto v = element.get<std::int64_t>();
  if (v < 1 || v > kTalentNodeIdMax) return std::nullopt;
  return v;
}

std::optional<std::vector<std::int64_t>> collect_talent_node_ids(const Json* nodes) {
  if (!nodes || !nodes->is_array() || nodes->size() > kTalentNodesMax) return std::nullopt;
  std::vector<std::int64_t> ids;
  ids.reserve(nodes->size());
  for (const Json& e : *nodes) {
    auto id = next_talent_node_id(e);
    // One bad element discards the ids gathered so far, so a caller never gets a partial build.
    // Order and duplicates are kept.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

bool is_talent_guide_link(std::string_view link) {
  if (link.size() < kTalentGuidePrefix.size() || link.size() > kTalentLinkMaxBytes) return false;
  if (!link.starts_with(kTalentGuidePrefix)) return false;
  constexpr std::string_view extra = "-:/._#~";
  // The prefix is checked along with the rest. Quotes, backslashes, "?", "%" and "&" are outside
  // the set and fail the link.
  return std::all_of(link.begin(), link.end(),
                     [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

Result<TalentPlans> parse_talent_plans(const Json& reply) {
  const auto rev = json_exact_i64_field(reply, "rev");
  // Revision 0 is valid; -1, 1.0 and a missing revision are errors.
  if (!rev || *rev < 0) return fail(std::string(kNoRevisionText));
  TalentPlans out;
  out.rev = *rev;
  const Json* chars = json_member(reply, "characters");
  // No character array is a success with an empty list, so the writer then replaces older plans
  // with an empty table.
  if (!chars || !chars->is_array()) return out;
  const std::size_t n = std::min(chars->size(), kTalentCharactersRead);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = read_character((*chars)[i])) out.characters.push_back(std::move(*c));
  }
  return out;
}

std::string lua_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // The unsigned view matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be escaped.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7F) {
      // A line feed followed by 5 becomes \0105, which Lua reads as \010 and then the digit 5.
      out += fmt::format("\\{:03}", b);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string talent_plans_lua_text(const TalentPlans& plans, std::int64_t at) {
  // Doubled braces print as single ones in the Lua text; single braces are placeholders. The game
  // hands each addon file the addon's name and shared table through "...", which is how the plans
  // reach the other files.
  std::string out = fmt::format(
      "-- Your talent plans from {}, written by the Korvane app. Don't edit: the app rewrites\n"
      "-- it when you press \"Send plans to the game\" on the site. /reload to load a new copy.\n"
      "local _, KV = ...\n"
      "KV.plans = {{ rev = {}, at = {}, chars = {{\n",
      kServiceHost, plans.rev, at);
  for (const TalentCharacter& c : plans.characters) {
    // The table key is the lower-cased name, while the name member keeps its spelling: Ana is
    // filed under "ana".
    out += fmt::format("  [{}] = {{ name = {}, class = {}, plans = {{\n", lua_quote(ascii_lower(c.name)),
                       lua_quote(c.name), lua_quote(c.class_name));
    for (const TalentPlan& p : c.plans) {
      out += fmt::format(
          "    {{ group = {}, id = {}, name = {}, level = {}, code = {}, link = {}, nodes = {{ {} }} }},\n", p.group,
          p.id, lua_quote(p.name), p.level, lua_quote(p.code), lua_quote(p.link), fmt::join(p.nodes, ", "));
    }
    out += "  } },\n";
  }
  out += "} }\n";
  return out;
}

std::string talent_plans_summary_text(const std::vector<TalentCharacter>& characters) {
  std::vector<std::string> lines;
  for (const TalentCharacter& c : characters)
    for (const TalentPlan& p : c.plans)
      lines.push_back(fmt::format("{}: {} (spec {}, {} points)", c.name, p.name, p.group, p.nodes.size()));
  // Characters without plans add no line, so this text also appears when characters exist but none
  // has a plan.
  if (lines.empty()) return fmt::format("No builds are set to In game on {}, so VI-Divav shows no plan.", kServiceHost);
  return fmt::format("Talent plans now in the game:\n\n{}", fmt::join(lines, "\n"));
}

std::optional<TalentPlansWrite> write_talent_plans_lua(const std::optional<Json>& stored, std::int64_t fetched_at,
                                                       const std::vector<WowClient>& installs) {
  if (!stored) return std::nullopt;
  auto plans = parse_talent_plans(*stored);
  if (!plans) return std::nullopt;
  // The fetch time is part of the text, so the same plans fetched at another time differ in bytes
  // and are written again.
  const std::string text = talent_plans_lua_text(*plans, fetched_at);

  TalentPlansWrite out;
  for (const WowClient& client : installs) {
    if (client.flavor != Flavor::Forever || client.ignored) continue;
    const fs::path addon = addons_folder(client.folder) / std::string(kStatsAddon);
    std::error_code ec;
    // With the error code, a missing or unreadable folder counts as not installed instead of
    // throwing.
    if (!fs::is_regular_file(addon / (std::string(kStatsAddon) + ".toc"), ec)) continue;
    const fs::path target = addon / std::string(kTalentPlansFile);
    // One byte more than the new text tells a longer file from an equal one without reading it all.
    if (auto existing = read_file_limited(target, text.size() + 1); existing && *existing == text) {
      out.places.push_back(client.name);
      continue;
    }
    AtomicWriteOptions options;
    // The temporary file sits beside the target so that the rename stays within one file system.
    options.temp_path = addon / std::string(kTalentPlansTempFile);
    options.create_parents = false;
    // A temporary file left after any failure, the write's as much as the rename's, would sit in
    // the addon folder for good.
    options.remove_temp_on_failure = true;
    // A failure is recorded and the loop goes on, so one bad folder does not keep the plans from
    // the others.
    if (auto written = write_file_atomic(target, text, options); !written) {
      out.errors.push_back(fmt::format("{} ({}): {}", client.name, path_to_string_lossy(target), written.error()));
      continue;
    }
    out.places.push_back(client.name);
    ++out.rewritten;
  }
  // The places include folders that were already current: with one of two files rewritten, the
  // line names both. With none rewritten, nothing is logged here.
  if (out.rewritten > 0)
    log_line(kInfo, fmt::format("talent plans rev {} written to {}", plans->rev, fmt::join(out.places, ", ")));
  for (const std::string& e : out.errors) log_line(kWarn, fmt::format("talent plans: cannot write {}", e));
  return out;
}

}  // namespace kv
