#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// Owns one SetupAPI device-information set (HDEVINFO) and destroys it. Both
// null and INVALID_HANDLE_VALUE (what SetupDiGetClassDevs returns on
// failure) count as "no set".
class UniqueDeviceInfoSet {
 public:
  explicit UniqueDeviceInfoSet(HDEVINFO set) : set_(set) {}
  UniqueDeviceInfoSet(UniqueDeviceInfoSet&& other) noexcept;
  UniqueDeviceInfoSet(const UniqueDeviceInfoSet&) = delete;
  UniqueDeviceInfoSet& operator=(const UniqueDeviceInfoSet&) = delete;
  ~UniqueDeviceInfoSet();

  HDEVINFO get() const { return set_; }
  explicit operator bool() const;

 private:
  HDEVINFO set_ = nullptr;
};

}  // namespace plx::os::win32
