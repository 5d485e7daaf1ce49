// One bulk pipe of the ADB driver, a file of its own below the device's
// path: the read pipe takes only the bulk read control, the write pipe only
// the bulk write control. It is gone when its device is.
#pragma once

#include <memory>

#include "lab/drivers/adb_driver.h"

namespace plx::lab {

class AdbPipe : public LabDriver {
 public:
  enum class Direction { kRead, kWrite };

  AdbPipe(std::shared_ptr<AdbDriver> device, Direction direction);

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  bool IsTransfer(uint32_t code) const override;
  IoOutcome Unanswered(const IoRequest& request, WaitContext& wait) override;
  bool Gone() const override { return device_->Gone(); }
  DriverLock& Lock() override { return device_->Lock(); }

 private:
  std::shared_ptr<AdbDriver> device_;
  Direction direction_;
};

}  // namespace plx::lab
