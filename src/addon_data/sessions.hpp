#pragma once
// The "session" documents: the damage meter's recorded sessions.
#include <vector>

#include "addon_data/document.hpp"
#include "core/json.hpp"

namespace kv {

// For each session in list order, its document or its parts in order.
std::vector<DocumentItem> build_session_documents(const Json& db);

}  // namespace kv
