#pragma once

#include <cstdint>
#include <memory>

#include "interface/c_usb_interface.h"
#include "interface/win_usb_channel.h"
#include "os/device_stack.h"

namespace plx {

// A fastboot interface driven by WinUSB: the device file opened for
// overlapped I/O, bound with WinUsb_Initialize, and its bulk pipes. Open and
// Close hold the object's lock; transfers hold it only to take the opening
// they run on, so a read and a write run at the same time on the two pipes,
// each on its own event. Close lets go of the opening: a transfer still
// running on it keeps it until the transfer ends (its data, its time-out or
// the phone leaving), and the last one frees it.
class CUSBWinUSBInterface : public CUSBInterface {
 public:
  // Loads WinUSB for the whole process when it is not loaded yet.
  explicit CUSBWinUSBInterface(uint32_t type);
  ~CUSBWinUSBInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  // What waits unread: the rest of a reply at the phone, or the excess that
  // WinUSB kept from a read too short for the phone's packet.
  void DropWaitingInput(uint32_t type) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;

  // The pipes of the opening; 0 while closed.
  uint8_t InPipeId();
  uint8_t OutPipeId();

 private:
  // The opening, opened when it is not: null when it cannot be.
  std::shared_ptr<WinUsbChannel> Acquire(uint32_t type);
  // One read of the IN pipe of `channel` with its own time-out: a status.
  uint32_t ReadOn(const WinUsbChannel& channel, uint8_t* buffer, uint32_t* length,
                  uint32_t timeoutMs);
  // One overlapped pipe transfer that `start` begins on `channel`, waited
  // for to its end: false with the system's last error set when it failed.
  template <typename Start>
  bool Transfer(const WinUsbChannel& channel, bool entryPresent, uint32_t* length,
                const Start& start);

  std::shared_ptr<WinUsbChannel> channel_;  // guarded by lock_; null while closed
};

}  // namespace plx
