#pragma once

#include <cstdint>

#include "interface/c_usb_interface.h"
#include "interface/unique_device_handle.h"
#include "os/device_stack.h"

namespace plx {

// A fastboot interface driven by WinUSB: the device file opened for
// overlapped I/O, bound with WinUsb_Initialize, and its bulk pipes. Open and
// Close hold the object's lock; transfers do not, so a read and a write run
// at the same time on the two pipes, each on its own event. The handles
// change only in Open and Close, and Close runs only once no transfer uses
// the object (at its destruction, or the session's end).
class CUSBWinUSBInterface : public CUSBInterface {
 public:
  // Loads WinUSB for the whole process when it is not loaded yet.
  explicit CUSBWinUSBInterface(uint32_t type);
  ~CUSBWinUSBInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;

  uint8_t InPipeId() const { return inPipeId_; }
  uint8_t OutPipeId() const { return outPipeId_; }

 private:
  bool FindPipes();
  void FreeWinUsb();
  bool SetTimeout(uint8_t pipeId, uint32_t timeoutMs);
  // One overlapped pipe transfer that `start` begins, waited for to its
  // end: false with the system's last error set when it failed.
  template <typename Start>
  bool Transfer(bool entryPresent, uint32_t* length, const Start& start);

  UniqueDeviceHandle file_;            // opened overlapped; empty while closed
  os::WinUsbHandle winUsb_ = nullptr;  // null while closed
  uint8_t outPipeId_ = 0;              // bulk OUT endpoint address; 0 until found
  uint8_t inPipeId_ = 0;               // bulk IN endpoint address (bit 7 set); 0 until found
};

}  // namespace plx
