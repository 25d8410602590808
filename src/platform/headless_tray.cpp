// The tray backend of a machine without a menu bar: no icon, the menu in memory, and standard
// input standing in for the mouse.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "platform/platform.hpp"
#include "platform/tray_backend.hpp"

namespace kv::platform {

namespace {

// Longer input lines are dropped whole: no item text or link is anywhere near this long.
constexpr std::size_t kMaxInputLine = 8192;

// Ids of menu items, shared by every menu of the process.
std::atomic<std::uint64_t> g_next_menu_id{0};

struct Item {
  enum class Kind { Plain, Check, Separator };
  MenuItemId id;
  Kind kind = Kind::Plain;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// What the loop, its proxy and the input reader share; it outlives whichever of them ends last.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<LoopEvent> events;

  std::vector<Item> items;
  std::vector<MenuItemId> menu;  // appended items in order
  std::function<void(const MenuEvent&)> menu_handler;
  std::map<MenuItemId, int> pending_flips;  // check items picked on the input, not yet handled

  void push(LoopEvent event) {
    {
      std::lock_guard l(mutex);
      events.push_back(std::move(event));
    }
    wake.notify_one();
  }

  Item* find(const MenuItemId& id) {
    for (Item& item : items)
      if (item.id == id) return &item;
    return nullptr;
  }

  // A line of input: the pick of the appended, enabled item it names, else a link handed over.
  void handle_line(std::string_view line) {
    line = ascii_trim(line);
    if (line.empty()) return;
    std::function<void(const MenuEvent&)> handler;
    MenuEvent picked;
    {
      std::lock_guard l(mutex);
      const std::string wanted = ascii_lower(line);
      for (const MenuItemId& id : menu) {
        Item* item = find(id);
        if (!item || item->kind == Item::Kind::Separator || !item->enabled) continue;
        if (ascii_lower(item->text) != wanted) continue;
        // The mark flips on the loop's thread just before the pick is handled, so a refresh in
        // between cannot set it back first.
        if (item->kind == Item::Kind::Check) ++pending_flips[item->id];
        picked.id = item->id;
        handler = menu_handler;
        break;
      }
    }
    if (!picked.id.empty()) {
      if (handler) handler(picked);
      return;
    }
    if (starts_with_ascii_ci(line, "open ")) {
      const std::string_view url = ascii_trim(line.substr(5));
      if (url.empty()) return;
      // Filled in field by field: g++ 12 warns falsely of the empty user event in a braced one.
      LoopEvent open;
      open.kind = LoopEvent::Kind::OpenUrls;
      open.urls.emplace_back(url);
      push(std::move(open));
    }
  }

  // On the loop's thread, for an event about to be handled: a pick of a check item made on the
  // input flips that item's mark now, as a native menu does before it reports the pick.
  void apply_pending_flip(const LoopEvent& event) {
    if (event.kind != LoopEvent::Kind::User || event.user.kind != UserEvent::Kind::Menu) return;
    std::lock_guard l(mutex);
    auto it = pending_flips.find(event.user.menu_id);
    if (it == pending_flips.end()) return;
    if (Item* item = find(it->first)) item->checked = !item->checked;
    if (--it->second == 0) pending_flips.erase(it);
  }
};

void read_input(const std::shared_ptr<Shared>& shared, int fd) {
  std::string line;
  bool overlong = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input is not a quit
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (!overlong) shared->handle_line(line);
        line.clear();
        overlong = false;
      } else if (!overlong) {
        if (line.size() < kMaxInputLine)
          line.push_back(c);
        else {
          line.clear();
          overlong = true;
        }
      }
    }
  }
}

class HeadlessProxy final : public LoopProxy {
 public:
  explicit HeadlessProxy(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Outcome post(UserEvent event) override {
    auto shared = shared_.lock();
    if (!shared) return fail("the event loop has ended");
    shared->push(LoopEvent{LoopEvent::Kind::User, std::move(event), {}});
    return {};
  }

 private:
  std::weak_ptr<Shared> shared_;
};

class HeadlessTray final : public TrayBackend {
 public:
  explicit HeadlessTray(int input_fd) : input_fd_(input_fd) {}

  std::shared_ptr<LoopProxy> proxy() override { return std::make_shared<HeadlessProxy>(shared_); }

  void set_menu_event_handler(std::function<void(const MenuEvent&)> handler) override {
    std::lock_guard l(shared_->mutex);
    shared_->menu_handler = std::move(handler);
  }
  // Nothing is ever clicked here.
  void set_icon_event_handler(std::function<void(const IconEvent&)>) override {}

  MenuItemId new_item(std::string_view text, bool enabled) override {
    return add(Item{{}, Item::Kind::Plain, std::string(text), enabled, false});
  }
  MenuItemId new_check_item(std::string_view text, bool enabled, bool checked) override {
    return add(Item{{}, Item::Kind::Check, std::string(text), enabled, checked});
  }
  MenuItemId new_separator() override { return add(Item{{}, Item::Kind::Separator, {}, true, false}); }

  Outcome append(const MenuItemId& id) override {
    std::lock_guard l(shared_->mutex);
    if (!shared_->find(id)) return fail("no such menu item");
    shared_->menu.push_back(id);
    return {};
  }
  void set_item_text(const MenuItemId& id, std::string_view text) override {
    std::lock_guard l(shared_->mutex);
    if (Item* item = shared_->find(id)) item->text = std::string(text);
  }
  bool is_checked(const MenuItemId& id) override {
    std::lock_guard l(shared_->mutex);
    const Item* item = shared_->find(id);
    return item && item->checked;
  }
  void set_checked(const MenuItemId& id, bool on) override {
    std::lock_guard l(shared_->mutex);
    if (Item* item = shared_->find(id); item && item->kind == Item::Kind::Check) item->checked = on;
  }

  Result<std::unique_ptr<StatusIcon>> build_status_icon(const IconOptions&) override {
    return fail("no menu bar on this machine");
  }

  MonotonicTime now() override { return std::chrono::steady_clock::now(); }

  [[noreturn]] void run(std::function<void(const LoopEvent&, ControlFlow&)> handler) override {
    if (input_fd_ >= 0) {
      auto shared = shared_;
      const int fd = input_fd_;
      (void)spawn_named_thread("tray-input", 256 * 1024, [shared, fd] { read_input(shared, fd); });
    }
    ControlFlow flow;
    flow.until = MonotonicTime::max();
    handler(LoopEvent{LoopEvent::Kind::Started, {}, {}}, flow);
    for (;;) {
      if (flow.kind == ControlFlow::Kind::ExitWith) current().end_process(flow.exit_code);
      std::optional<LoopEvent> next;
      {
        std::unique_lock l(shared_->mutex);
        const auto ready = [&] { return !shared_->events.empty(); };
        if (flow.until == MonotonicTime::max())
          shared_->wake.wait(l, ready);
        else
          shared_->wake.wait_until(l, flow.until, ready);
        if (!shared_->events.empty()) {
          next = std::move(shared_->events.front());
          shared_->events.pop_front();
        }
      }
      if (next) shared_->apply_pending_flip(*next);
      handler(next ? *next : LoopEvent{LoopEvent::Kind::ResumeTimeReached, {}, {}}, flow);
    }
  }

 private:
  MenuItemId add(Item item) {
    item.id = std::to_string(++g_next_menu_id);
    std::lock_guard l(shared_->mutex);
    shared_->items.push_back(item);
    return item.id;
  }

  int input_fd_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::unique_ptr<TrayBackend> host_tray_backend() {
  // Started in the background of a terminal, a read of standard input would stop the whole
  // process; ignored, the read fails instead and only the input reader ends.
  ::signal(SIGTTIN, SIG_IGN);
  return headless_tray_backend(STDIN_FILENO);
}

std::unique_ptr<TrayBackend> headless_tray_backend(int input_fd) { return std::make_unique<HeadlessTray>(input_fd); }

}  // namespace kv::platform
