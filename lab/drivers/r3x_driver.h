// The maker's R3X driver: three buffered I/O controls that move a phone's
// test-command frames, over the interface's bulk pipes or as vendor control
// transfers on the default pipe, to the firmware behind it.
#pragma once

#include <cstdint>
#include <memory>

#include "lab/firmware/test_command_responder.h"
#include "lab/lab_driver.h"

namespace plx::lab {

class R3xDriver : public LabDriver {
 public:
  // Input: the 8-byte setup packet, then the data of an OUT transfer.
  // Output: a 4-byte count of the bytes moved, then the data of an IN one.
  static constexpr uint32_t kIoctlControl = 0x80002014;
  // Input: 0x02, a 4-byte length, the data. No output.
  static constexpr uint32_t kIoctlBulkWrite = 0x80002018;
  // Input: 0x02, a 4-byte count wanted. Output: a 4-byte count, the data.
  static constexpr uint32_t kIoctlBulkRead = 0x8000201C;

  // `bulkPipes`: whether the USB interface has endpoints to carry the bulk
  // controls.
  R3xDriver(uint8_t interfaceNumber, bool bulkPipes,
            std::unique_ptr<TestCommandResponder> firmware);

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  bool IsTransfer(uint32_t code) const override;

 private:
  struct Setup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
  };

  IoOutcome BulkWrite(const IoRequest& request);
  IoOutcome BulkRead(const IoRequest& request);
  IoOutcome Control(const IoRequest& request);
  IoOutcome ControlIn(const Setup& setup, const IoRequest& request);
  IoOutcome CommandWrite(const Setup& setup, const IoRequest& request);

  uint8_t interfaceNumber_;
  bool bulkPipes_;
  std::unique_ptr<TestCommandResponder> firmware_;
};

}  // namespace plx::lab
