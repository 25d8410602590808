/*
 * Compares version numbers only, the app's against this build's kAppVersion and each manifest
 * addon's against the held package of that name.
 */
#include "updater/plan.hpp"

#include <algorithm>

#include "core/constants.hpp"

namespace kv {

std::optional<AddonSpec> next_addon_update(const AddonSpec& entry, const std::vector<AddonPackage>& available) {
  const auto held = std::find_if(available.begin(), available.end(),
                                 [&](const AddonPackage& p) { return p.spec.name == entry.name; });
  // The end() test must come first, as the other side reads held. An equal or older manifest
  // version gives none.
  if (held == available.end() || version_is_newer(entry.version, held->spec.version)) return entry;
  return std::nullopt;
}

UpdatePlan plan_update_with(const Manifest& manifest, const std::vector<AddonPackage>& available) {
  UpdatePlan plan;
  // Without a universal macOS package app stays false, yet addons are still planned.
  plan.app = version_is_newer(manifest.app.version, kAppVersion) && manifest.app.macos_universal_package() != nullptr;
  for (const AddonSpec& entry : manifest.addons) {
    if (auto update = next_addon_update(entry, available)) plan.addons.push_back(std::move(*update));
  }
  return plan;
}

UpdatePlan plan_update(const Manifest& manifest) { return plan_update_with(manifest, available_addon_packages()); }

}  // namespace kv
