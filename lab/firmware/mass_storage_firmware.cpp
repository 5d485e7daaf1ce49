#include "lab/firmware/mass_storage_firmware.h"

namespace plx::lab {

uint8_t MassStorageFirmware::OnCommand(const uint8_t* cdb, size_t length) {
  if (cdb == nullptr || length == 0) return kCheckCondition;
  switch (cdb[0]) {
    case kTestUnitReady:
      return kGood;
    case kSwitchCommand:
      return Switch(cdb, length);
    default:
      return kCheckCondition;  // ILLEGAL REQUEST: the firmware knows no other command
  }
}

uint8_t MassStorageFirmware::Switch(const uint8_t* cdb, size_t length) {
  if (length <= kSwitchModeByte || cdb[kSwitchModeByte] == kReservedByte) return kCheckCondition;
  const int mode = cdb[kSwitchModeByte] == kModeOneByte ? 1 : cdb[kSwitchModeByte];
  return switchMode_ && switchMode_(mode) ? kGood : kCheckCondition;
}

}  // namespace plx::lab
