#pragma once

#include <cstdint>

#include "interface/c_usb_interface.h"
#include "interface/unique_device_handle.h"

namespace plx {

constexpr uint32_t kAdbType = 23;
constexpr uint32_t kFastbootType = 28;

// The ADB driver's bulk transfer controls, sent to a pipe's own path:
// read (device type 0x22, function 14, direct output, any access) and
// write (function 15, buffered, any access).
constexpr uint32_t kIoctlAdbBulkRead = 0x22003A;
constexpr uint32_t kIoctlAdbBulkWrite = 0x22003C;

// How input left waiting at the phone is dropped before a command: reads
// of the shortest time-out into a buffer of whole packets, until one gets
// nothing or this many have run (a phone that never stops sending).
constexpr uint32_t kDropWaitMs = 1;
constexpr uint32_t kDropReadSize = 4096;
constexpr int kDropReadLimit = 256;

// The input of both controls. On the 32-bit DLL it is the driver's 16-byte
// block; a 64-bit build keeps the field order with a native pointer.
struct AdbTransferBlock {
  uint32_t timeoutMs = 0;
  uint32_t size = 0;           // bytes to write; 0 for a read
  const void* data = nullptr;  // the bytes to write; null for a read
  uint32_t reserved = 0;
};
static_assert(sizeof(void*) != 4 || sizeof(AdbTransferBlock) == 16);

// An ADB or fastboot interface driven by the ADB driver: the device path and
// its two bulk pipes, each a file of its own. Every operation holds the
// object's lock, so a read that waits for its time-out holds up writers.
class CUSBADBInterface : public CUSBInterface {
 public:
  explicit CUSBADBInterface(uint32_t type);
  ~CUSBADBInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  // What waits at the phone unread: the rest of a reply whose reader's
  // buffer it filled.
  void DropWaitingInput(uint32_t type) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;

 private:
  bool IsOpen() const { return device_ && readPipe_ && writePipe_; }
  bool ReadPipe(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs, uint32_t* returned);
  uint32_t Refused(uint32_t status);

  // All three open, or all three closed between calls. Guarded by lock_.
  UniqueDeviceHandle device_;
  UniqueDeviceHandle readPipe_;
  UniqueDeviceHandle writePipe_;
};

}  // namespace plx
