// The release manifest's envelope is read before its signature is checked, so the strict record
// reader meets bytes from the network. Any bytes, read as an envelope, as a payload, as
// state.json and as settings.json, give a record or an error, never a crash or a hang, and:
// - every error read from text ends in " at line L column C" with a position inside the text;
// - a payload error (read from a parsed value) carries no position;
// - a record that reads from text reads the same from the parsed value, and written out again
//   it reads back equal (envelope, state, settings);
// - the signature check and the entry checks give one of their own texts.
// Seeds: fuzz/seeds/manifest, tests/fixtures/state and tests/fixtures/settings.
#include <charconv>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "release/manifest.hpp"
#include "release/release_key.hpp"
#include "release/verify.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace {

// The public half of a key made for the seeds; its private half was thrown away.
constexpr std::string_view kSeedKey = "JNGg8zpN4qVJBPX+8geg9JuqmWA9sCiG15NsdVXU+44=";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

// " at line L column C" at the end, with line L in the text and column C within that line.
void check_position(std::string_view text, std::string_view error) {
  const std::string_view at = " at line ";
  const auto p = error.rfind(at);
  if (p == error.npos || p == 0) fault("an error read from text has no position");
  std::string_view rest = error.substr(p + at.size());
  std::size_t line = 0, column = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  if (r.ec != std::errc()) fault("no line number");
  rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
  if (!rest.starts_with(" column ")) fault("no column");
  rest.remove_prefix(8);
  r = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) fault("no column number");
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == text.npos) fault("the line is past the text");
    start = nl + 1;
  }
  const auto end = text.find('\n', start);
  const std::size_t length = (end == text.npos ? text.size() : end) - start;
  if (line == 0 || column > length) fault("the column is past its line");
}

// A quoted value inside the text may hold " at line " itself; only an ending counts.
bool ends_with_position(std::string_view error) {
  const auto p = error.rfind(" at line ");
  if (p == error.npos) return false;
  std::string_view rest = error.substr(p + 9);
  const auto c = rest.find(" column ");
  if (c == rest.npos) return false;
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == d.npos;
  };
  return digits(rest.substr(0, c)) && digits(rest.substr(c + 8));
}

void check_no_position(std::string_view error) {
  if (error.empty() || ends_with_position(error)) fault("a payload error has a position");
}

void check_payload(std::string_view text) {
  auto value = kv::rec::read_text(text, kv::rec::Reader<kv::Json>(kv::rec::read_any));
  if (!value) return check_position(text, value.error());
  auto from_value = kv::manifest_from_value(*value);
  auto from_text = kv::rec::read_text(text, kv::Manifest::deserialize());
  if (from_text && (!from_value || !(*from_value == *from_text))) fault("text and value readings differ");
  if (!from_text) check_position(text, from_text.error());
  if (!from_value) return check_no_position(from_value.error());
  auto entries = kv::check_manifest_entries(*from_value, "https://korvane.gg");
  if (!entries && entries.error().empty()) fault("an empty entry error");
}

void check_envelope(std::string_view text, const std::optional<kv::VerifyingKey>& key) {
  auto envelope = kv::parse_signed_manifest(text);
  if (!envelope) return check_position(text, envelope.error());
  const kv::Json written{{"payload", envelope->payload}, {"signature", envelope->signature}, {"key_id", envelope->key_id}};
  auto again = kv::parse_signed_manifest(written.dump());
  if (!again || !(*again == *envelope)) fault("the envelope does not read back");
  auto verified = kv::verify_signed_manifest(*envelope, key);
  if (verified) {
    if (!kv::manifest_from_value(*verified) && kv::manifest_from_value(*verified).error().empty()) fault("an empty payload error");
  } else {
    const std::string& e = verified.error();
    if (e != "signature is not base64" && e != "signature has the wrong length" &&
        e != "manifest signature does not verify" && !e.starts_with("manifest payload is not JSON: "))
      fault("an unknown verification error");
    if (e.starts_with("manifest payload is not JSON: ")) check_position(envelope->payload, e);
  }
  // The payload's records are reached whatever the signature.
  check_payload(envelope->payload);
}

void check_state(std::string_view text) {
  auto state = kv::parse_state(text);
  if (!state) return check_position(text, state.error());
  auto again = kv::parse_state(kv::serialize_state(*state));
  if (!again || !(*again == *state)) fault("state.json does not read back");
}

void check_settings(std::string_view text) {
  auto settings = kv::parse_settings(text);
  if (!settings) return check_position(text, settings.error());
  auto again = kv::parse_settings(kv::serialize_settings(*settings));
  if (!again || !(*again == *settings)) fault("settings.json does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::optional<kv::VerifyingKey> key = kv::verifying_key_from_text(kSeedKey);
  if (!key) fault("the seed key is invalid");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_envelope(text, key);
  check_payload(text);
  check_state(text);
  check_settings(text);
  return 0;
}
