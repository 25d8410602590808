#include "addon_data/guild_bank.hpp"

namespace kv {

// Guild banks are not uploaded yet.
std::vector<DocumentItem> build_guild_bank_documents(const Json&) { return {}; }

}  // namespace kv
