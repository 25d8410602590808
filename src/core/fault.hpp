#pragma once
// Memory running short where it does in real life, set off by a test so that the code handling
// std::bad_alloc there is seen to work. Process-wide, and off unless a test sets a fault.
#include <cstddef>
#include <optional>

namespace kv {

enum class AllocFaultSite {
  Queueing,       // a document on its way into the upload queue
  PullDocuments,  // a log's summaries made into documents
  Levelling,      // a levelling file made into its document
};

// From now on the site's first `after` passes go and the next one throws; none lifts the fault.
void inject_alloc_fault(AllocFaultSite site, std::optional<std::size_t> after);

// Throws std::bad_alloc when the site's fault strikes.
void alloc_fault_point(AllocFaultSite site);

}  // namespace kv
