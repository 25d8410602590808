#pragma once
// The native event loop, menu and status-bar icon that the tray runs on. The tray's logic talks
// only to this interface; the host implementation is headless (no icon), and tests drive a
// recording fake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kv::platform {

using MonotonicTime = std::chrono::steady_clock::time_point;

// What the app posts to its own loop besides the loop's events.
struct UserEvent {
  enum class Kind { TrayClicked, Menu };
  Kind kind = Kind::TrayClicked;
  std::string menu_id;  // Menu: the id of the picked item

  static UserEvent tray_clicked() { return UserEvent{Kind::TrayClicked, {}}; }
  static UserEvent menu(std::string id) { return UserEvent{Kind::Menu, std::move(id)}; }
  bool operator==(const UserEvent&) const = default;
};

struct LoopEvent {
  enum class Kind {
    Started,            // the loop has started
    ResumeTimeReached,  // a "wait until" ended without another event
    User,               // a UserEvent posted through the proxy
    OpenUrls,           // the system asks the app to open these URLs
    Other,
  };
  Kind kind = Kind::Other;
  UserEvent user;
  std::vector<std::string> urls;  // in the order the system gave them, each in its standard form
};

// What the handler asks of the loop after each event.
struct ControlFlow {
  enum class Kind { WaitUntil, ExitWith };
  Kind kind = Kind::WaitUntil;
  MonotonicTime until{};
  int exit_code = 0;

  void wait_until(MonotonicTime t) {
    kind = Kind::WaitUntil;
    until = t;
  }
  // Ends the process with the code once the handler returns.
  void exit_with(int code) {
    kind = Kind::ExitWith;
    exit_code = code;
  }
};

// Posts user events to the loop from any thread and wakes it; an error once the loop is gone.
class LoopProxy {
 public:
  virtual ~LoopProxy() = default;
  virtual Outcome post(UserEvent event) = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

// A mouse event on the status-bar icon.
struct IconEvent {
  enum class Kind { Click, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

// A pick in the menu: the id of the item.
struct MenuEvent {
  std::string id;
};

// The status-bar icon as built: RGBA pixels, rows from the top.
struct IconOptions {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool template_image = false;  // tinted by the system to suit the menu bar
  std::string tooltip;
  bool menu_on_left_click = false;  // the menu opens on a left click as well as a right click
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  virtual void set_tooltip(std::string_view text) = 0;
};

using MenuItemId = std::string;

// One backend per process, made and used on the main thread; only the proxy crosses threads.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  virtual std::shared_ptr<LoopProxy> proxy() = 0;
  // Process-wide handlers: every menu pick and every mouse event on the icon is reported here.
  virtual void set_menu_event_handler(std::function<void(const MenuEvent&)> handler) = 0;
  virtual void set_icon_event_handler(std::function<void(const IconEvent&)> handler) = 0;

  // Menu items get their ids from one process-wide counter when they are made. A check item's
  // mark is flipped by the menu itself when the user picks it, before the pick is reported.
  virtual MenuItemId new_item(std::string_view text, bool enabled) = 0;
  virtual MenuItemId new_check_item(std::string_view text, bool enabled, bool checked) = 0;
  virtual MenuItemId new_separator() = 0;
  // Appends an item to the one menu, which the icon shows.
  virtual Outcome append(const MenuItemId& item) = 0;
  virtual void set_item_text(const MenuItemId& item, std::string_view text) = 0;
  virtual bool is_checked(const MenuItemId& item) = 0;
  virtual void set_checked(const MenuItemId& item, bool on) = 0;

  // The status-bar icon with the menu attached; an error where no icon can be shown.
  virtual Result<std::unique_ptr<StatusIcon>> build_status_icon(const IconOptions& options) = 0;

  // The monotonic clock that "wait until" times are read on.
  virtual MonotonicTime now() = 0;
  // Runs the loop on the main thread, calling the handler for each event; "exit with" ends the
  // process through Platform::end_process. Never returns.
  [[noreturn]] virtual void run(std::function<void(const LoopEvent&, ControlFlow&)> handler) = 0;
};

// The backend of this machine: headless. There is no icon; the menu lives in memory, and a line
// on standard input that names an item's text (in any letter case, "quit" for Quit) picks it, as
// a click would. A line "open " followed by a URL hands the URL to the app as the system would.
// End of input is not a pick.
std::unique_ptr<TrayBackend> host_tray_backend();
// The same reading lines from the given file descriptor (tests).
std::unique_ptr<TrayBackend> headless_tray_backend(int input_fd);

}  // namespace kv::platform
