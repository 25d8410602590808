#pragma once
// What an update would bring, decided from a verified release manifest: a newer app with a
// package for this computer, and the addon packages that are new or newer than the ones held.
#include <optional>
#include <vector>

#include "addons/packages.hpp"
#include "release/manifest.hpp"

namespace kv {

struct UpdatePlan {
  bool app = false;              // a newer app is on offer with a package for this computer
  std::vector<AddonSpec> addons;  // copies of the manifest's entries, in manifest order
  bool operator==(const UpdatePlan&) const = default;
};

// The switches and flavours are not looked at: a package is kept even for an addon switched
// off or a flavour no installation has, and the installer decides what goes where.
UpdatePlan plan_update(const Manifest& manifest);
// The same against a given list of held packages.
UpdatePlan plan_update_with(const Manifest& manifest, const std::vector<AddonPackage>& available);

// One manifest entry: a copy of it when no held package has its exact name, or when its version
// is newer than that package's; none otherwise.
std::optional<AddonSpec> next_addon_update(const AddonSpec& entry, const std::vector<AddonPackage>& available);

}  // namespace kv
