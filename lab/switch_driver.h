// The maker's switch driver: I/O control 0x80002028 with a one-byte mode in
// and the same byte out; it re-enumerates the phone in that mode. A phone
// that leaves before the status phase leaves the request to end with its
// removal.
#pragma once

#include "lab_driver.h"
#include "serial_port.h"

namespace plx::lab {

class SwitchDriver : public LabDriver {
 public:
  static constexpr uint32_t kIoctlSwitchMode = 0x80002028;

  SwitchDriver(ModeSwitchRequest switchMode, bool leavesBeforeStatus)
      : switchMode_(std::move(switchMode)), leavesBeforeStatus_(leavesBeforeStatus) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;

 private:
  ModeSwitchRequest switchMode_;
  bool leavesBeforeStatus_;
};

}  // namespace plx::lab
