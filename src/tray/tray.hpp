#pragma once
// The status-bar item: its menu, whose first line shows what the engine is doing, and the handler
// of the native event loop that owns the main thread for the life of the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray_backend.hpp"

namespace kv {

class AppState;
struct Status;

// Every event moves the next refresh to this long after it.
inline constexpr std::chrono::seconds kTrayTick{2};
// A copy that is ending (its home another copy's, or a quit with links to pass on) is ended by
// its way out within 10 s; should that be held up, the menu ends it this long after it saw the
// end begin, on the menu's own clock.
inline constexpr std::chrono::seconds kEndingCopyEndsAfter{12};
// The tooltip's length in Unicode scalar values, not bytes.
inline constexpr std::size_t kTooltipMaxChars = 120;

using platform::UserEvent;

// The menu's texts, top to bottom.
inline constexpr std::string_view kStartingText = "Starting...";
inline constexpr std::string_view kOpenText = "Open Korvane";
inline constexpr std::string_view kUploadNowText = "Upload now";
inline constexpr std::string_view kPauseUploadsText = "Pause uploads";
inline constexpr std::string_view kMyPagePrefix = "Open my page on ";
inline constexpr std::string_view kWhatGetsSentText = "What gets sent...";
inline constexpr std::string_view kUninstallText = "Uninstall Korvane...";
inline constexpr std::string_view kQuitText = "Quit";

// Starts the uninstall with its questions on a thread of its own; not waited for.
void start_uninstall_thread(std::shared_ptr<AppState> app);

// Owned by the loop's handler; runs on the main thread only.
struct TrayLoopState {
  TrayLoopState(std::shared_ptr<AppState> app, platform::TrayBackend& menu) : menu(menu), app(std::move(app)) {}

  std::string last_status_text;
  // When a refresh first saw the copy ending.
  std::optional<platform::MonotonicTime> ending_seen_at;
  std::unique_ptr<platform::StatusIcon> tray_icon;  // none until the loop has started, or when it could not be built
  platform::TrayBackend& menu;
  std::shared_ptr<AppState> app;
  platform::MenuItemId open_item, upload_now_item, pause_item, my_page_item, what_gets_sent_item, uninstall_item,
      quit_item;
  platform::MenuItemId status_item;
  // How "Uninstall Korvane..." starts the uninstall.
  std::function<void(std::shared_ptr<AppState>)> start_uninstall = start_uninstall_thread;

  void handle_event(const platform::LoopEvent& event, platform::ControlFlow& flow);

 private:
  void refresh(platform::ControlFlow& flow);
  void picked(const platform::MenuItemId& id);
};

// Makes the ten entries of the menu in order and gives the loop's state holding them.
TrayLoopState build_tray_menu(std::shared_ptr<AppState> app, platform::TrayBackend& backend);
// The check item "Pause uploads", enabled, with a fresh id.
platform::MenuItemId new_pause_uploads_item(platform::TrayBackend& backend, bool checked);

// The status line: `busy` while an operation runs, else phase and detail.
std::string tray_status_line(const Status& status);
// "Korvane", a line end and the first note (else the line), cut after kTooltipMaxChars scalars.
std::string tray_tooltip(const Status& status, std::string_view line);

// The icon's callbacks: only a left-button release on the icon itself becomes TrayClicked.
void forward_tray_click(std::shared_ptr<platform::LoopProxy> proxy, const platform::IconEvent& event);
void forward_tray_click_by_ref(platform::LoopProxy& proxy, const platform::IconEvent& event);
// The menu's callbacks: every pick becomes Menu with the item's id.
void forward_menu_event(std::shared_ptr<platform::LoopProxy> proxy, const platform::MenuEvent& event);
void forward_menu_event_by_ref(platform::LoopProxy& proxy, const platform::MenuEvent& event);

// Builds the menu and runs the loop on this machine's backend; never returns.
[[noreturn]] void run_tray(std::shared_ptr<AppState> state);
// The same on a given backend.
[[noreturn]] void run_tray(std::shared_ptr<AppState> state, platform::TrayBackend& backend);

}  // namespace kv
