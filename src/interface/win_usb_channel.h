// One opening of a WinUSB device: the device file opened for overlapped
// I/O, its WinUSB binding and the bulk pipes found on it. Shared by the
// transfers that use it: it frees the binding and closes the file when the
// last of them lets it go, so that no transfer ever waits on a freed
// binding, whoever closes the interface meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interface/unique_device_handle.h"
#include "os/device_stack.h"

namespace plx {

class WinUsbChannel {
 public:
  // Opens `path` and binds it; null when the file cannot be opened, WinUSB
  // is missing or refuses it, or the pipes cannot be read.
  static std::shared_ptr<WinUsbChannel> Open(const std::string& path);

  ~WinUsbChannel();
  WinUsbChannel(const WinUsbChannel&) = delete;
  WinUsbChannel& operator=(const WinUsbChannel&) = delete;

  os::WinUsbHandle Binding() const { return winUsb_; }
  // The device file, where WinUSB issues the transfers' requests.
  os::DeviceHandle File() const { return file_.get(); }
  uint8_t InPipeId() const { return inPipeId_; }
  uint8_t OutPipeId() const { return outPipeId_; }

 private:
  WinUsbChannel() = default;
  bool FindPipes();

  UniqueDeviceHandle file_;            // opened overlapped
  os::WinUsbHandle winUsb_ = nullptr;  // bound to file_; freed before it closes
  uint8_t outPipeId_ = 0;              // bulk OUT endpoint address; 0 when none
  uint8_t inPipeId_ = 0;               // bulk IN endpoint address (bit 7 set); 0 when none
};

}  // namespace plx
