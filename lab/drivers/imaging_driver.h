// The imaging driver of a phone's still-image function: its switch control
// 0x80002024 takes a 20-byte request (the mode as a 32-bit word at offset 12,
// the flag 1 at offset 16) and asks the phone to re-enumerate in that mode.
// A phone that leaves before the status phase leaves the request to end with
// its removal.
#pragma once

#include "lab/lab_driver.h"
#include "lab/serial_port.h"

namespace plx::lab {

class ImagingDriver : public LabDriver {
 public:
  static constexpr uint32_t kIoctlImagingSwitch = 0x80002024;
  static constexpr uint32_t kRequestSize = 20;

  ImagingDriver(ModeSwitchRequest switchMode, bool leavesBeforeStatus)
      : switchMode_(std::move(switchMode)), leavesBeforeStatus_(leavesBeforeStatus) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;

 private:
  ModeSwitchRequest switchMode_;
  bool leavesBeforeStatus_;
};

}  // namespace plx::lab
