#include "outbox/installed_report.hpp"

#include <mutex>

namespace kv {

namespace {
std::mutex g_mutex;
std::optional<Json> g_report;
}  // namespace

void set_installed_addons_report(Json report) {
  std::lock_guard l(g_mutex);
  g_report = std::move(report);
}

std::optional<Json> installed_addons_report() {
  std::lock_guard l(g_mutex);
  return g_report;
}

void clear_installed_addons_report() {
  std::lock_guard l(g_mutex);
  g_report.reset();
}

}  // namespace kv
