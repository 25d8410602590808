#include "tray/tray.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <initializer_list>

#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"
#include "tray/tray_icon.hpp"

namespace kv {

using platform::ControlFlow;
using platform::LoopEvent;
using platform::MenuItemId;

void start_uninstall_thread(std::shared_ptr<AppState> app) {
  if (auto started = spawn_named_thread("uninstall", 0, [app] { uninstall_thread_body(app); }); !started)
    log_line(kWarn, fmt::format("could not start the uninstall: {}", started.error()));
}

std::string tray_status_line(const Status& status) {
  if (status.busy) return *status.busy;
  return status.phase + ": " + status.detail;
}

std::string tray_tooltip(const Status& status, std::string_view line) {
  std::string text(kDisplayName);
  text += '\n';
  text += status.notes.empty() ? line : std::string_view(status.notes.front());
  // Made valid first, so the cut never lands inside a character.
  return cut_code_points(utf8_lossy(text), kTooltipMaxChars);
}

MenuItemId new_pause_uploads_item(platform::TrayBackend& backend, bool checked) {
  return backend.new_check_item(kPauseUploadsText, true, checked);
}

TrayLoopState build_tray_menu(std::shared_ptr<AppState> app, platform::TrayBackend& backend) {
  const bool paused = app->settings_snapshot().paused;
  TrayLoopState s(std::move(app), backend);
  s.status_item = backend.new_item(kStartingText, false);
  s.open_item = backend.new_item(kOpenText, true);
  s.upload_now_item = backend.new_item(kUploadNowText, true);
  s.pause_item = new_pause_uploads_item(backend, paused);
  s.my_page_item = backend.new_item(std::string(kMyPagePrefix) + std::string(kServiceHost), true);
  s.what_gets_sent_item = backend.new_item(kWhatGetsSentText, true);
  s.uninstall_item = backend.new_item(kUninstallText, true);
  s.quit_item = backend.new_item(kQuitText, true);
  const MenuItemId first_separator = backend.new_separator();
  const MenuItemId second_separator = backend.new_separator();
  for (const MenuItemId* item : std::initializer_list<const MenuItemId*>{
           &s.status_item, &first_separator, &s.open_item, &s.upload_now_item, &s.pause_item, &s.my_page_item,
           &s.what_gets_sent_item, &second_separator, &s.uninstall_item, &s.quit_item})
    (void)backend.append(*item);
  return s;
}

void TrayLoopState::handle_event(const LoopEvent& event, ControlFlow& flow) {
  flow.wait_until(menu.now() + kTrayTick);
  switch (event.kind) {
    case LoopEvent::Kind::Started: {
      platform::IconOptions options;
      options.rgba = kTrayIconRgba;
      options.width = kTrayIconWidth;
      options.height = kTrayIconHeight;
      options.template_image = true;
      options.tooltip = std::string(kDisplayName);
      options.menu_on_left_click = true;
      // Without an icon the app runs on; the control page still works.
      auto icon = menu.build_status_icon(options);
      tray_icon = icon ? std::move(*icon) : nullptr;
      return;
    }
    case LoopEvent::Kind::ResumeTimeReached:
      refresh(flow);
      return;
    case LoopEvent::Kind::User:
      if (event.user.kind == UserEvent::Kind::TrayClicked) {
        if (app->still_ours()) app->open_control_page("");
      } else {
        picked(event.user.menu_id);
      }
      return;
    case LoopEvent::Kind::OpenUrls:
      // The engine decides what each link does; none is filtered here. A copy that is ending
      // takes them all the same, for the copy that runs next: its way out hands them on, and
      // this thread never waits for that.
      for (const std::string& url : event.urls) app->send_command(EngineCommand::open_link(url));
      return;
    case LoopEvent::Kind::Other:
      return;
  }
}

void TrayLoopState::refresh(ControlFlow& flow) {
  if (app->ending()) {
    // Its way out ends the process; should that be held up, the menu ends it after a while, on
    // its own clock.
    if (!ending_seen_at) ending_seen_at = menu.now();
    if (menu.now() - *ending_seen_at >= kEndingCopyEndsAfter) {
      flow.exit_with(0);
      return;
    }
  } else if (app->quit.load()) {
    // The engine has had one tick to save its state and end the copy itself. Links it took and
    // has not handled go to the copy that runs next, by the way out, which ends the process.
    if (app->links_not_handled() > 0) {
      app->end(EndCause::Quit, 0);
    } else {
      flow.exit_with(0);
      return;
    }
  }
  const Status status = app->status_snapshot();
  std::string line = tray_status_line(status);
  if (line != last_status_text) {
    menu.set_item_text(status_item, line);
    if (tray_icon) tray_icon->set_tooltip(tray_tooltip(status, line));
    last_status_text = std::move(line);
  }
  // Also puts back a mark the user flipped when saving the choice failed.
  const bool paused = app->settings_snapshot().paused;
  if (menu.is_checked(pause_item) != paused) menu.set_checked(pause_item, paused);
}

void TrayLoopState::picked(const MenuItemId& id) {
  // A copy that lost its home to another takes nothing but its quit.
  if (id != quit_item && !app->still_ours()) return;
  if (id == open_item) {
    app->open_control_page("");
  } else if (id == upload_now_item) {
    app->send_command(EngineCommand::of(EngineCommand::Kind::UploadNow));
  } else if (id == pause_item) {
    // The menu has flipped the mark already; a failed save is put right by the next refresh, and
    // the log says why.
    const bool checked = menu.is_checked(pause_item);
    if (auto saved = app->update_settings([checked](Settings& s) { s.paused = checked; }); !saved)
      log_line(kWarn, not_saved_text(kPauseUploadsText, saved.error()));
  } else if (id == my_page_item) {
    const Status status = app->status_snapshot();
    std::string link;
    if (status.whoami && status.whoami->profile_url)
      link = *status.whoami->profile_url;
    else
      link = app->settings_snapshot().api_base + "/me";
    (void)open_site_link(link);
  } else if (id == what_gets_sent_item) {
    app->open_control_page("sent");
  } else if (id == uninstall_item) {
    start_uninstall(app);
  } else if (id == quit_item) {
    // The engine saves its state when it sees Quit and then ends the process itself; the refresh
    // that sees the flag ends it after one tick when the engine has not got there by then.
    app->ask_to_quit();
  }
}

void forward_tray_click_by_ref(platform::LoopProxy& proxy, const platform::IconEvent& event) {
  // The menu opens on a left click, so a release reaches the icon only when the menu did not take it.
  if (event.kind == platform::IconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Released)
    (void)proxy.post(UserEvent::tray_clicked());
}

void forward_tray_click(std::shared_ptr<platform::LoopProxy> proxy, const platform::IconEvent& event) {
  if (proxy) forward_tray_click_by_ref(*proxy, event);
}

void forward_menu_event_by_ref(platform::LoopProxy& proxy, const platform::MenuEvent& event) {
  (void)proxy.post(UserEvent::menu(event.id));
}

void forward_menu_event(std::shared_ptr<platform::LoopProxy> proxy, const platform::MenuEvent& event) {
  if (proxy) forward_menu_event_by_ref(*proxy, event);
}

void run_tray(std::shared_ptr<AppState> state) {
  auto backend = platform::host_tray_backend();
  run_tray(std::move(state), *backend);
}

void run_tray(std::shared_ptr<AppState> state, platform::TrayBackend& backend) {
  backend.set_menu_event_handler(
      [proxy = backend.proxy()](const platform::MenuEvent& e) { forward_menu_event(proxy, e); });
  backend.set_icon_event_handler(
      [proxy = backend.proxy()](const platform::IconEvent& e) { forward_tray_click(proxy, e); });
  TrayLoopState loop = build_tray_menu(std::move(state), backend);
  backend.run([&loop](const LoopEvent& event, ControlFlow& flow) { loop.handle_event(event, flow); });
  std::abort();  // run never returns
}

}  // namespace kv
