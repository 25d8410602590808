#pragma once
#include <string>

namespace kv {

// The messages of the engine's command channel.
struct EngineCommand {
  enum class Kind { UploadNow, Rescan, SettingsChanged, SyncSiteSettings, CheckUpdates, OpenLink, KeyChanged, Quit };
  Kind kind = Kind::UploadNow;
  std::string link;  // the korvane:// link text of OpenLink

  static EngineCommand of(Kind k) { return EngineCommand{k, {}}; }
  static EngineCommand open_link(std::string text) { return EngineCommand{Kind::OpenLink, std::move(text)}; }
};

}  // namespace kv
