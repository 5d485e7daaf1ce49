#pragma once

#include <cstdint>
#include <memory>

#include "interface/c_usb_interface.h"
#include "interface/held_requests.h"
#include "interface/r3x_control_records.h"
#include "interface/unique_device_handle.h"

namespace plx {

// Interface type of the test commands, and the protocol IDs it may report.
constexpr uint32_t kTestCommandInterfaceType = 2;
constexpr uint32_t kDaduProtocolId = 1;
constexpr uint32_t kR3xProtocolId = 2;

// Status codes of its own (the others are CInterface's).
constexpr uint32_t kInterfaceDataTooLong = 6;  // the data does not fit one transfer

// I/O controls of the maker's R3X driver (device type 0x8000, buffered, any
// access): a vendor control transfer on the default pipe, a bulk write, a
// bulk read.
constexpr uint32_t kIoctlR3xControl = 0x80002014;
constexpr uint32_t kIoctlR3xBulkWrite = 0x80002018;
constexpr uint32_t kIoctlR3xBulkRead = 0x8000201C;

constexpr uint32_t kR3xDataCapacity = 4096;
constexpr uint32_t kR3xExchangeSize = kR3xDataCapacity + 6;  // data and the request header

// One transfer's memory: the driver reads and writes it until the request
// ends, which a driver may put off past its cancellation. Such a record goes
// to HeldRequests, and the next transfer gets a fresh one.
struct R3XTransfer : RequestRecord {
  static constexpr uint32_t kWriteAnswerSize = 5;
  uint8_t exchange[kR3xExchangeSize] = {};
  uint8_t writeAnswer[kWriteAnswerSize] = {};
  uint32_t returned = 0;  // bytes transferred; 0 between transfers
  // The output of a reply read that takes replies off the phone to drop
  // them, sized for those replies.
  std::unique_ptr<uint8_t[]> dropped;
};

// The phone's R3X interface, served by the maker's R3X driver. It carries
// the test commands over the interface's bulk pipes, or, when the interface
// has no endpoints, as vendor control transfers with a status poll that
// asks how many replies wait. Transfers run under the interface lock, one
// at a time.
class CUSBR3XInterface : public CUSBInterface {
 public:
  CUSBR3XInterface() = default;
  ~CUSBR3XInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  uint32_t GetProtocolId(uint32_t type) override;
  // Drops what an earlier read left: on the bulk path the tail of a reply
  // that a read cut short, on the control path the replies the phone holds.
  void DropWaitingInput(uint32_t type) override;
  void ReplyWasStale(uint32_t type) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;

 private:
  bool HasEndpoints() const;
  bool StartTransfer();
  void EndTransfer();
  bool Transfer(uint32_t code, uint32_t inSize, uint8_t* out, uint32_t outSize, uint32_t timeoutMs);
  bool Wait(uint32_t timeoutMs);
  bool Refused();
  void GiveUp();
  void PutSetup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t length);

  bool StartBulkRead(uint32_t wanted);
  bool BulkRead(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs);
  bool DropOnce();
  uint32_t BulkWrite(const uint8_t* data, uint32_t length, uint32_t timeoutMs);
  bool ControlRead(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs);
  uint32_t ControlWrite(const uint8_t* data, uint32_t length, uint32_t timeoutMs);
  bool Poll(uint32_t timeoutMs, R3XControlRecords::Status* status);
  bool PollOnce(uint32_t timeoutMs, R3XControlRecords::Status* status);
  bool ReadRecords(const R3XControlRecords::Status& status, uint32_t count, uint8_t* buffer,
                   uint32_t* length, uint32_t timeoutMs);
  bool DropReplies();
  bool DropListedReplies(const R3XControlRecords::Status& status);

  // Guarded by lock_. The handle stays open from the first transfer to Close.
  UniqueDeviceHandle file_;
  // The exchange buffer and the overlapped record, made at Open. Between
  // transfers no request of the driver refers to it: a transfer that the
  // driver still holds after its cancellation moves it to HeldRequests.
  std::unique_ptr<R3XTransfer> transfer_;
  const uint32_t exchangeSize_ = kR3xExchangeSize;
  // Bulk path: a reply, or the rest of one, may wait on the pipe: a write
  // went out since the last read that took a reply without filling its
  // buffer. Guarded by lock_.
  bool tailMayWait_ = false;
  // Control path: the phone may hold replies no read has taken, from a write
  // since the last read that took them all, or from before this object.
  // Guarded by lock_.
  bool repliesMayWait_ = true;
};

}  // namespace plx
