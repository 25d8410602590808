#pragma once
// The latest installed-addons report, shared by every thread under its own lock; every upload
// envelope carries a copy.
#include <optional>

#include "core/json.hpp"

namespace kv {

void set_installed_addons_report(Json report);
std::optional<Json> installed_addons_report();
// Forgets the report (tests).
void clear_installed_addons_report();

}  // namespace kv
