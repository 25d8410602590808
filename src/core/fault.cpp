/*
 * Holds one atomic countdown per site, which inject_alloc_fault sets and alloc_fault_point lowers
 * by one per pass, throwing at zero.
 */
#include "core/fault.hpp"

#include <atomic>
#include <cstdint>
#include <new>

namespace kv {

namespace {

// Must cover every AllocFaultSite value, since left_at indexes without a check.
constexpr std::size_t kSites = 3;
// Passes left before the fault strikes; negative: no fault.
std::atomic<std::int64_t> g_left[kSites] = {-1, -1, -1};

std::atomic<std::int64_t>& left_at(AllocFaultSite site) { return g_left[static_cast<std::size_t>(site)]; }

}  // namespace

void inject_alloc_fault(AllocFaultSite site, std::optional<std::size_t> after) {
  left_at(site).store(after ? static_cast<std::int64_t>(*after) : -1, std::memory_order_relaxed);
}

void alloc_fault_point(AllocFaultSite site) {
  std::atomic<std::int64_t>& left = left_at(site);
  std::int64_t n = left.load(std::memory_order_relaxed);
  // A failed exchange reloads `n`, so racing threads never share a pass. With 2 set, passes see 2,
  // 1, then 0, which stays and keeps throwing until reset.
  while (n > 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  if (n == 0) throw std::bad_alloc();
}

}  // namespace kv
