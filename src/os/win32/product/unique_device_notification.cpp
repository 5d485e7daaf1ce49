#include "os/win32/product/unique_device_notification.h"

#include <utility>

namespace plx::os::win32 {

UniqueDeviceNotification::UniqueDeviceNotification(UniqueDeviceNotification&& other) noexcept
    : registration_(std::exchange(other.registration_, nullptr)) {}

UniqueDeviceNotification::~UniqueDeviceNotification() { Close(); }

bool UniqueDeviceNotification::Close() {
  if (registration_ == nullptr) return true;
  HDEVNOTIFY registration = registration_;
  registration_ = nullptr;
  return ::UnregisterDeviceNotification(registration) != FALSE;
}

}  // namespace plx::os::win32
