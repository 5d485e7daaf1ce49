#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// Owns one device-notification registration (HDEVNOTIFY) and unregisters it.
class UniqueDeviceNotification {
 public:
  explicit UniqueDeviceNotification(HDEVNOTIFY registration) : registration_(registration) {}
  UniqueDeviceNotification(UniqueDeviceNotification&& other) noexcept;
  UniqueDeviceNotification(const UniqueDeviceNotification&) = delete;
  UniqueDeviceNotification& operator=(const UniqueDeviceNotification&) = delete;
  ~UniqueDeviceNotification();

  explicit operator bool() const { return registration_ != nullptr; }

  // UnregisterDeviceNotification now; its result. Later calls return true.
  bool Close();

 private:
  HDEVNOTIFY registration_ = nullptr;
};

}  // namespace plx::os::win32
