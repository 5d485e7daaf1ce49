// A look at the library's settings before trusting an empty station: with
// no plx_core.ini, or one that serves no vendor, the library gives no phone a
// session, which would otherwise read as "no phones attached".
#pragma once

#include <string>

namespace plxctl {

class SettingsCheck {
 public:
  // The warning for the library directory's settings; empty when they serve
  // at least one vendor.
  static std::string VendorWarning(const std::string& directory);
};

}  // namespace plxctl
