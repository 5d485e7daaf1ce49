// What the set and notification handles of the Win32 stack point at: each
// owns its system handle. (A DeviceHandle points at a DeviceObject.)
#pragma once

#include <memory>
#include <utility>

#include "os/device_stack.h"
#include "os/win32/product/unique_device_info_set.h"
#include "os/win32/product/unique_device_notification.h"

namespace plx::os {

struct NotificationObject {
  explicit NotificationObject(win32::UniqueDeviceNotification&& handle)
      : registration(std::move(handle)) {}
  win32::UniqueDeviceNotification registration;
};

// A WinUSB binding of a device file. It holds the file's object, whose
// request records the binding's transfers use.
struct WinUsbObject {
  WinUsbObject(void* interfaceHandle, std::shared_ptr<DeviceObject> file)
      : handle(interfaceHandle), device(std::move(file)) {}
  void* handle;  // WINUSB_INTERFACE_HANDLE
  std::shared_ptr<DeviceObject> device;
};

struct DeviceInfoSetObject {
  explicit DeviceInfoSetObject(win32::UniqueDeviceInfoSet&& handle) : set(std::move(handle)) {}
  win32::UniqueDeviceInfoSet set;
};

}  // namespace plx::os
