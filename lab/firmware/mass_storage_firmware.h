// The phone's mass-storage firmware: what it answers to each SCSI command
// that reaches it through the host's storage stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lab/serial_port.h"

namespace plx::lab {

class MassStorageFirmware {
 public:
  static constexpr uint8_t kGood = 0x00;            // SCSI status GOOD
  static constexpr uint8_t kCheckCondition = 0x02;  // SCSI status CHECK CONDITION
  static constexpr uint8_t kTestUnitReady = 0x00;
  // The maker's vendor command: leave storage mode for the mode in CDB byte
  // 10. The byte 0 stands for mode 1; the byte 1 is reserved and refused.
  static constexpr uint8_t kSwitchCommand = 0xD6;
  static constexpr size_t kSwitchModeByte = 10;
  static constexpr uint8_t kModeOneByte = 0;
  static constexpr uint8_t kReservedByte = 1;

  explicit MassStorageFirmware(ModeSwitchRequest switchMode) : switchMode_(std::move(switchMode)) {}

  // The SCSI status of one command; `cdb` holds `length` bytes.
  uint8_t OnCommand(const uint8_t* cdb, size_t length);

 private:
  uint8_t Switch(const uint8_t* cdb, size_t length);

  ModeSwitchRequest switchMode_;
};

}  // namespace plx::lab
