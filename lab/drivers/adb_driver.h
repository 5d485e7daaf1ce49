// The ADB USB driver on a phone's ADB or fastboot interface: the device
// path answers the get-device-descriptor request, and its two pipes,
// "<path>\BulkRead" and "<path>\BulkWrite", move the bytes with the bulk
// read and write controls (AdbPipe).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/drivers/bulk_function.h"
#include "lab/lab_driver.h"
#include "lab/text_util.h"

namespace plx::lab {

// The input of the bulk controls: the time-out, and for a write the bytes.
// 16 bytes in a 32-bit process; a 64-bit one has a native pointer.
struct AdbBulkBlock {
  uint32_t timeoutMs = 0;  // 0: no time-out
  uint32_t size = 0;
  const void* data = nullptr;
  uint32_t reserved = 0;
};

class AdbDriver : public LabDriver, public std::enable_shared_from_this<AdbDriver> {
 public:
  static constexpr uint32_t kIoctlGetDeviceDescriptor = 0x220028;
  static constexpr uint32_t kIoctlBulkRead = 0x22003A;
  static constexpr uint32_t kIoctlBulkWrite = 0x22003C;

  // `pipes`: the pipe files it has ("BulkRead", "BulkWrite"); a driver
  // without one models a broken installation. `inMaxPacket`: the bulk IN
  // endpoint's wMaxPacketSize.
  AdbDriver(Bytes deviceDescriptor, std::vector<std::string> pipes,
            std::unique_ptr<BulkFirmware> firmware, uint16_t inMaxPacket)
      : deviceDescriptor_(std::move(deviceDescriptor)),
        pipes_(std::move(pipes)),
        function_(std::move(firmware), inMaxPacket) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  std::shared_ptr<LabDriver> OpenChild(const std::string& name) override;
  PhoneSide* Side(uint32_t service) override { return service == 0 ? &function_ : nullptr; }

  // The pipes' side (the driver's lock held).
  IoOutcome BulkRead(const IoRequest& request, WaitContext& wait);
  IoOutcome BulkWrite(const IoRequest& request, WaitContext& wait);
  // A bulk transfer the phone never answers: the block's time-out ends it.
  IoOutcome UnansweredTransfer(const IoRequest& request, WaitContext& wait);

 private:
  bool HasPipe(const std::string& name) const;
  // Waits until `ready`, the block's time-out (ERROR_SEM_TIMEOUT), the
  // request's end (cancel, close) or the phone's leaving.
  template <typename Ready>
  std::optional<IoOutcome> WaitUntil(uint32_t timeoutMs, WaitContext& wait, const Ready& ready);

  Bytes deviceDescriptor_;
  std::vector<std::string> pipes_;
  BulkFunction function_;
};

}  // namespace plx::lab
