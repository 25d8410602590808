#pragma once
#include <cstdint>
#include <string>

namespace kv {

// The messages of the engine's command channel.
struct EngineCommand {
  enum class Kind { UploadNow, Rescan, SettingsChanged, SyncSiteSettings, CheckUpdates, OpenLink, KeyChanged, Quit };
  Kind kind = Kind::UploadNow;
  std::string link;  // the korvane:// link text of OpenLink
  // The link's number among those the app took (AppState::send_command gives it); 0 for none.
  std::uint64_t link_id = 0;

  static EngineCommand of(Kind k) { return EngineCommand{k, {}, 0}; }
  static EngineCommand open_link(std::string text) { return EngineCommand{Kind::OpenLink, std::move(text), 0}; }
};

}  // namespace kv
