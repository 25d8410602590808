#include "addon_data/sessions.hpp"

namespace kv {

// Meter sessions are not uploaded yet.
std::vector<DocumentItem> build_session_documents(const Json&) { return {}; }

}  // namespace kv
