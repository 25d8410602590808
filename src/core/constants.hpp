#pragma once
// Values of this app that more than one place uses. Tests refer to these names, never to copies.
#include <cstddef>
#include <string_view>

namespace kv {

inline constexpr std::string_view kAppVersion = "1.4.1";
inline constexpr std::string_view kDisplayName = "Korvane";
// The app's name in upload envelopes.
inline constexpr std::string_view kAppId = "korvane";
inline constexpr std::string_view kUserAgent = "Korvane/1.4.1";

// The service's one built-in host and its address.
inline constexpr std::string_view kServiceHost = "korvane.gg";
inline constexpr std::string_view kDefaultApiBase = "https://korvane.gg";

// Keychain service, launch-agent label and the name of its property list.
inline constexpr std::string_view kBundleId = "gg.korvane.Korvane";
inline constexpr std::string_view kAppBundleName = "Korvane.app";

inline constexpr std::string_view kUploadKeyPrefix = "kvu_";
inline constexpr std::string_view kRecoveryCodePrefix = "KV1-";

// Labels mixed into digests and the private envelope.
inline constexpr std::string_view kKeyIdLabel = "kv-key-id1";
inline constexpr std::string_view kRecoveryChecksumLabel = "kv-recovery1";
inline constexpr std::string_view kEnvelopeAad = "korvane-priv1";

// Prefix of the outside talent guide's pages for the `forever` flavour: a plan's link is kept
// only when it begins with it. Made only of the characters a kept link may hold.
inline constexpr std::string_view kTalentGuidePrefix = "https://talentguide.gg/forever/guides/";
static_assert(kTalentGuidePrefix.size() == 38);

// The two companion addons.
inline constexpr std::string_view kStatsAddon = "VI-Divav";
// The stats addon's saved file name in its older versions (Korvane.lua), read until the installer
// has copied it to the new name.
inline constexpr std::string_view kOlderStatsFileName = "Korvane";
inline constexpr std::string_view kSpeedAddon = "VA-Dodov";

// Keychain item names.
inline constexpr std::string_view kUploadKeyItem = "upload-key";
inline constexpr std::string_view kPrivateKeyItem = "private-key";

// The most the app reads of one file unless the reader sets its own cap: a larger SavedVariables
// file, TOC file or file of the app's own counts as unreadable ("too large").
inline constexpr std::size_t kReadFileCap = std::size_t{256} * 1024 * 1024;

}  // namespace kv
