// One opening of a WinUSB device: the device file opened for overlapped
// I/O, its WinUSB binding and the bulk pipes found on it. Shared by the
// transfers that use it: it frees the binding and closes the file when the
// last of them lets it go, so that no transfer ever waits on a freed
// binding, whoever closes the interface meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // One transfer of a pipe at a time, from its time-out policy to its end:
  // the policy is the pipe's, not the transfer's, so a second transfer's
  // policy set in between would give the first its time-out.
  std::mutex& PipeLock(uint8_t pipeId) const {
    return (pipeId & kInDirection) != 0 ? inPipeLock_ : outPipeLock_;
  }

 private:
  static constexpr uint8_t kInDirection = 0x80;

  WinUsbChannel() = default;
  bool FindPipes();
  // The index of the interface's current alternate setting among those
  // WinUSB lists, which it takes where the setting's number is known.
  bool FindCurrentSettingIndex(uint8_t* index, os::UsbInterfaceDescriptor* descriptor);

  UniqueDeviceHandle file_;            // opened overlapped
  os::WinUsbHandle winUsb_ = nullptr;  // bound to file_; freed before it closes
  uint8_t outPipeId_ = 0;              // bulk OUT endpoint address; 0 when none
  uint8_t inPipeId_ = 0;               // bulk IN endpoint address (bit 7 set); 0 when none
  mutable std::mutex inPipeLock_;
  mutable std::mutex outPipeLock_;
};

}  // namespace plx
