// The maker's R3X driver: three buffered I/O controls that move a phone's
// test-command frames, over the interface's bulk pipes or as vendor control
// transfers on the default pipe, to the firmware behind it.
//
// Its phone side: what the host sends is the data of each bulk OUT transfer,
// and each control transfer's 8-byte setup packet followed by its OUT data;
// an answer the player sends is taken by the next IN transfer, ahead of the
// firmware's replies: a bulk read takes its bytes front first (the rest
// stays for the next read), an IN control transfer (the status and the
// record reads) takes one answer whole as its data stage, cut to wLength.
// With no firmware ("firmware": "host") nothing else answers: a bulk read
// or an IN control transfer waits at the device until the player answers
// or the request is cancelled, and OUT control transfers are taken.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "lab/firmware/test_command_responder.h"
#include "lab/lab_driver.h"
#include "lab/phone_side.h"

namespace plx::lab {

class R3xDriver : public LabDriver, public PhoneSide {
 public:
  // Input: the 8-byte setup packet, then the data of an OUT transfer.
  // Output: a 4-byte count of the bytes moved, then the data of an IN one.
  static constexpr uint32_t kIoctlControl = 0x80002014;
  // Input: 0x02, a 4-byte length, the data. No output.
  static constexpr uint32_t kIoctlBulkWrite = 0x80002018;
  // Input: 0x02, a 4-byte count wanted. Output: a 4-byte count, the data.
  static constexpr uint32_t kIoctlBulkRead = 0x8000201C;

  // `bulkPipes`: whether the USB interface has endpoints to carry the bulk
  // controls. `firmware`: null for a phone that only the player answers.
  R3xDriver(uint8_t interfaceNumber, bool bulkPipes,
            std::unique_ptr<TestCommandResponder> firmware);

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  bool IsTransfer(uint32_t code) const override;
  PhoneSide* Side(uint32_t service) override { return service == 0 ? this : nullptr; }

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
  IoOutcome OtherOut(const Setup& setup, const IoRequest& request);
  // The player's answers, taken by the next IN transfers.
  void Send(const Bytes& answer) override;
  size_t TakePlayedBytes(uint8_t* out, size_t capacity);
  bool HasPlayed() const;

  uint8_t interfaceNumber_;
  bool bulkPipes_;
  std::unique_ptr<TestCommandResponder> firmware_;
  // The player's answers not yet taken; guarded by the driver's lock and the
  // side's mutex.
  std::deque<Bytes> played_;
};

}  // namespace plx::lab
