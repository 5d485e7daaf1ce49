#include "switch_driver.h"

namespace plx::lab {

IoOutcome SwitchDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (request.code != kIoctlSwitchMode) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.in == nullptr || request.inSize < 1 || request.out == nullptr || request.outSize < 1)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  uint8_t mode = request.in[0];
  if (!switchMode_ || !switchMode_(mode)) return IoOutcome::Fail(os::kErrorGenFailure);
  if (leavesBeforeStatus_) return IoOutcome::Pending();
  request.out[0] = mode;
  return IoOutcome::Done(1);
}

}  // namespace plx::lab
