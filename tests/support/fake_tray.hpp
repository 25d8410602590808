#pragma once
// A recording fake of the tray backend: the menu in memory, every setter call recorded, a
// monotonic clock the test moves, and a loop that plays events the test queued.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray_backend.hpp"

namespace kv::testing {

class FakeTrayBackend : public platform::TrayBackend {
 public:
  struct Item {
    enum class Kind { Plain, Check, Separator };
    platform::MenuItemId id;
    Kind kind = Kind::Plain;
    std::string text;
    bool enabled = true;
    bool checked = false;
  };
  struct IconBuilt {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
    bool template_image = false;
    std::string tooltip;
    bool menu_on_left_click = false;
  };

  // The menu as made, and the appended entries in order.
  std::vector<Item> items;
  std::vector<platform::MenuItemId> menu;
  // Setter calls after the menu was made.
  std::vector<std::pair<platform::MenuItemId, std::string>> text_calls;
  std::vector<std::pair<platform::MenuItemId, bool>> check_calls;
  std::vector<std::string> tooltip_calls;
  // When set, building the icon fails.
  bool icon_fails = false;
  std::optional<IconBuilt> icon;
  // What went through the proxy; once `loop_gone` is set, posting fails.
  std::vector<platform::UserEvent> posted;
  bool loop_gone = false;
  std::function<void(const platform::MenuEvent&)> menu_handler;
  std::function<void(const platform::IconEvent&)> icon_handler;

  platform::MonotonicTime clock = platform::MonotonicTime{} + std::chrono::hours(1);

  // The loop of run(): after the start event it plays `queued`, each of them as soon as the
  // handler asks to wait; with none left it moves the clock to the wait's end and reports that,
  // at most `max_resumes` times. `on_run` is called first, with the menu made.
  std::deque<platform::LoopEvent> queued;
  std::function<void(FakeTrayBackend&)> on_run;
  // Called before each "resume time reached".
  std::function<void(FakeTrayBackend&)> before_resume;
  int max_resumes = 5;

  const Item* item_with_text(std::string_view text) const {
    for (const Item& i : items)
      if (i.text == text) return &i;
    return nullptr;
  }
  Item* find(const platform::MenuItemId& id) {
    for (Item& i : items)
      if (i.id == id) return &i;
    return nullptr;
  }
  // As the menu does when the user picks a check item.
  void flip(const platform::MenuItemId& id) {
    if (Item* i = find(id)) i->checked = !i->checked;
  }

  std::shared_ptr<platform::LoopProxy> proxy() override { return std::make_shared<Proxy>(this); }
  void set_menu_event_handler(std::function<void(const platform::MenuEvent&)> h) override {
    menu_handler = std::move(h);
  }
  void set_icon_event_handler(std::function<void(const platform::IconEvent&)> h) override {
    icon_handler = std::move(h);
  }

  platform::MenuItemId new_item(std::string_view text, bool enabled) override {
    return add(Item::Kind::Plain, text, enabled, false);
  }
  platform::MenuItemId new_check_item(std::string_view text, bool enabled, bool checked) override {
    return add(Item::Kind::Check, text, enabled, checked);
  }
  platform::MenuItemId new_separator() override { return add(Item::Kind::Separator, "", true, false); }
  Outcome append(const platform::MenuItemId& id) override {
    menu.push_back(id);
    return {};
  }
  void set_item_text(const platform::MenuItemId& id, std::string_view text) override {
    text_calls.emplace_back(id, std::string(text));
    if (Item* i = find(id)) i->text = std::string(text);
  }
  bool is_checked(const platform::MenuItemId& id) override {
    const Item* i = find(id);
    return i && i->checked;
  }
  void set_checked(const platform::MenuItemId& id, bool on) override {
    check_calls.emplace_back(id, on);
    if (Item* i = find(id)) i->checked = on;
  }

  Result<std::unique_ptr<platform::StatusIcon>> build_status_icon(const platform::IconOptions& options) override {
    if (icon_fails) return fail("no icon");
    icon = IconBuilt{{options.rgba.begin(), options.rgba.end()},
                     options.width,
                     options.height,
                     options.template_image,
                     options.tooltip,
                     options.menu_on_left_click};
    return std::unique_ptr<platform::StatusIcon>(std::make_unique<Icon>(this));
  }

  platform::MonotonicTime now() override { return clock; }

  [[noreturn]] void run(std::function<void(const platform::LoopEvent&, platform::ControlFlow&)> handler) override {
    if (on_run) on_run(*this);
    platform::ControlFlow flow;
    handler(platform::LoopEvent{platform::LoopEvent::Kind::Started, {}, {}}, flow);
    int resumes = 0;
    for (;;) {
      if (flow.kind == platform::ControlFlow::Kind::ExitWith) platform::current().end_process(flow.exit_code);
      if (!queued.empty()) {
        const platform::LoopEvent next = queued.front();
        queued.pop_front();
        handler(next, flow);
        continue;
      }
      if (++resumes > max_resumes) throw std::runtime_error("the fake loop ran out of events");
      if (before_resume) before_resume(*this);
      clock = flow.until;
      handler(platform::LoopEvent{platform::LoopEvent::Kind::ResumeTimeReached, {}, {}}, flow);
    }
  }

 private:
  struct Proxy : platform::LoopProxy {
    explicit Proxy(FakeTrayBackend* b) : backend(b) {}
    Outcome post(platform::UserEvent event) override {
      if (backend->loop_gone) return fail("the event loop has ended");
      backend->posted.push_back(event);
      backend->queued.push_back(platform::LoopEvent{platform::LoopEvent::Kind::User, std::move(event), {}});
      return {};
    }
    FakeTrayBackend* backend;
  };
  struct Icon : platform::StatusIcon {
    explicit Icon(FakeTrayBackend* b) : backend(b) {}
    void set_tooltip(std::string_view text) override { backend->tooltip_calls.emplace_back(text); }
    FakeTrayBackend* backend;
  };

  platform::MenuItemId add(Item::Kind kind, std::string_view text, bool enabled, bool checked) {
    items.push_back(Item{"fake-" + std::to_string(items.size() + 1), kind, std::string(text), enabled, checked});
    return items.back().id;
  }
};

}  // namespace kv::testing
