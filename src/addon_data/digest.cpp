/*
 * Builds the bytes for a label and payload, hashes them plainly or under a private key, and writes
 * the first 16 of the 32 hash bytes as hexadecimal.
 */
#include "addon_data/digest.hpp"

#include <fmt/format.h>

#include <span>

#include "crypto/codec.hpp"

namespace kv {
namespace {

// "character" with revision 3 becomes "character@3"; at 0 or below the label stays bare.
std::string revised_label(std::string_view label, std::int64_t revision) {
  return revision > 0 ? fmt::format("{}@{}", label, revision) : std::string(label);
}

std::string digest_bytes(std::string_view label, const Json& payload) {
  std::string bytes(label);
  bytes.push_back('\0');
  try {
    // A throw may leave part of the text behind, so the handler cuts back to the label and its
    // zero byte.
    append_compact(bytes, payload);
  } catch (const Json::exception&) {
    // Not writable as JSON: the label alone names it.
    bytes.resize(label.size() + 1);
  }
  return bytes;
}

std::string first_half_hex(const std::array<std::uint8_t, 32>& hash) {
  return hex_encode(as_bytes_view(std::span(hash).first(16)));
}

}  // namespace

std::string document_digest(std::string_view label, const Json& payload) {
  return first_half_hex(sha256(digest_bytes(label, payload)));
}

std::string document_digest_with_rev(std::string_view label, std::int64_t revision,
                                     const Json& payload) {
  return document_digest(revised_label(label, revision), payload);
}

std::string keyed_document_digest_with_rev(const PrivateKey& key, std::string_view label,
                                           std::int64_t revision, const Json& payload) {
  const auto bytes = digest_bytes(revised_label(label, revision), payload);
  return first_half_hex(hmac_sha256(as_bytes_view(key.bytes), bytes));
}

}  // namespace kv
