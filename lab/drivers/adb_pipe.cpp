#include "lab/drivers/adb_pipe.h"

namespace plx::lab {

AdbPipe::AdbPipe(std::shared_ptr<AdbDriver> device, Direction direction)
    : device_(std::move(device)), direction_(direction) {
  SetOwner(device_->OwnerPort(), device_->OwnerInterface());
}

bool AdbPipe::IsTransfer(uint32_t code) const {
  return code ==
         (direction_ == Direction::kRead ? AdbDriver::kIoctlBulkRead : AdbDriver::kIoctlBulkWrite);
}

IoOutcome AdbPipe::IoControl(const IoRequest& request, WaitContext& wait) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (!IsTransfer(request.code)) return IoOutcome::Fail(os::kErrorInvalidFunction);
  return direction_ == Direction::kRead ? device_->BulkRead(request, wait)
                                        : device_->BulkWrite(request, wait);
}

IoOutcome AdbPipe::Unanswered(const IoRequest& request, WaitContext& wait) {
  if (!IsTransfer(request.code)) return IoOutcome::Pending();
  return device_->UnansweredTransfer(request, wait);
}

}  // namespace plx::lab
