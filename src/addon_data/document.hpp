#pragma once
// One document to upload, as every document builder makes it.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kv {

// The six kinds of document the service takes.
inline constexpr std::string_view kKindCharacter = "character";
inline constexpr std::string_view kKindPrivateBlob = "private-blob";
inline constexpr std::string_view kKindGuildBank = "guildbank";
inline constexpr std::string_view kKindSession = "session";
inline constexpr std::string_view kKindLevelling = "levelling";
inline constexpr std::string_view kKindPullSummaries = "pull-summaries";

struct DocumentItem {
  std::string kind;
  // What the document is about (a character key for character and private documents); with the
  // kind it names the document in the upload queue.
  std::string subject;
  std::vector<std::string> characters;
  Json payload;
  // 32 lowercase hexadecimal digits; the upload's idempotency key and the deduplication value.
  std::string digest;

  bool operator==(const DocumentItem&) const = default;
};

}  // namespace kv
