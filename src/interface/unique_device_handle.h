// Owner of one device handle of the port's device stack: closed when the
// owner goes, so that no early return leaks a handle.
#pragma once

#include "os/device_stack.h"

namespace plx {

class UniqueDeviceHandle {
 public:
  UniqueDeviceHandle() = default;
  explicit UniqueDeviceHandle(os::DeviceHandle handle) : handle_(handle) {}
  UniqueDeviceHandle(UniqueDeviceHandle&& other) noexcept : handle_(other.release()) {}
  UniqueDeviceHandle& operator=(UniqueDeviceHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueDeviceHandle(const UniqueDeviceHandle&) = delete;
  UniqueDeviceHandle& operator=(const UniqueDeviceHandle&) = delete;
  ~UniqueDeviceHandle() { reset(); }

  os::DeviceHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  os::DeviceHandle release() {
    os::DeviceHandle handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closing also ends the handle's running requests (the stack's CloseDevice).
  void reset(os::DeviceHandle handle = nullptr) {
    if (handle_ != nullptr) os::Devices().CloseDevice(handle_);
    handle_ = handle;
  }

 private:
  os::DeviceHandle handle_ = nullptr;
};

}  // namespace plx
