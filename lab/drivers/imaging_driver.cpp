#include "lab/drivers/imaging_driver.h"

#include <cstring>

namespace plx::lab {
namespace {

constexpr size_t kModeOffset = 12;
constexpr size_t kFlagOffset = 16;
constexpr uint8_t kSwitchFlag = 1;

}  // namespace

IoOutcome ImagingDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (request.code != kIoctlImagingSwitch) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.in == nullptr || request.inSize < kRequestSize ||
      request.in[kFlagOffset] != kSwitchFlag)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  uint32_t mode = 0;
  std::memcpy(&mode, request.in + kModeOffset, sizeof mode);
  // The phone takes a byte of mode; a word beyond it names no mode.
  if (mode > 0xFF || !switchMode_ || !switchMode_(static_cast<int>(mode)))
    return IoOutcome::Fail(os::kErrorGenFailure);
  if (leavesBeforeStatus_) return IoOutcome::Pending();
  return IoOutcome::Done(0);
}

}  // namespace plx::lab
