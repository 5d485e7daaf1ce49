#include "os/win32/product/unique_device_info_set.h"

#include <utility>

namespace plx::os::win32 {

UniqueDeviceInfoSet::UniqueDeviceInfoSet(UniqueDeviceInfoSet&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)) {}

UniqueDeviceInfoSet::~UniqueDeviceInfoSet() {
  if (*this) ::SetupDiDestroyDeviceInfoList(set_);
}

UniqueDeviceInfoSet::operator bool() const {
  return set_ != nullptr && set_ != INVALID_HANDLE_VALUE;
}

}  // namespace plx::os::win32
