// The station's shelf and bench: a hub tree of two controllers with nested
// external hubs, and physical phones of mixed kinds, each its own lab model
// so that its product text ("Stress Phone <n>") names it in what the host
// hears.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx::stress {

enum class PhoneKind {
  kDiag,       // one diagnostic serial port
  kModem,      // diagnostic port and AT modem; the AT switch takes it to a modem-only mode
  kStorage,    // mass storage only: no interface object
  kAdb,        // an ADB-class interface only: no interface object
  kMixed,      // diagnostic port beside ADB, network and storage interfaces
  kMultiMode,  // switch driver, filtered modem, diag and disk; a flash mode and an ADB mode
  kForeign,    // a vendor the settings do not accept
  kBroken,     // malformed descriptors
};

struct Phone {
  int number = 0;
  PhoneKind kind = PhoneKind::kDiag;
  std::vector<int> modes;
  std::string Product() const { return "Stress Phone " + std::to_string(number); }
};

class StationLab {
 public:
  explicit StationLab(int phones);

  const std::vector<Phone>& Phones() const { return phones_; }
  const std::vector<std::string>& Ports() const { return ports_; }
  // The lab file of the machine and every phone model, nothing plugged.
  std::string LabText() const;
  // plx_core.ini: the vendor and the interface types of the phones.
  static std::string Settings();
  // The phone whose product text is `product` (any case), or -1.
  int PhoneOfProduct(const std::string& product) const;
  static const char* KindName(PhoneKind kind);

 private:
  std::vector<Phone> phones_;
  std::vector<std::string> ports_;  // every port that no hub sits on
};

}  // namespace plx::stress
