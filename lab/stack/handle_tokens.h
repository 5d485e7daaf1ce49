// The handle values of the lab's stack. They are multiples of four, as on
// Windows; bit 2 tells a device information set from a device file, so that
// one never names the other.
#pragma once

#include <cstdint>

#include "os/device_stack.h"
#include "os/port.h"

namespace plx::lab {

inline constexpr unsigned kTokenShift = 3;
inline constexpr uintptr_t kFileTag = 0;
inline constexpr uintptr_t kSetTag = 4;
inline constexpr uintptr_t kTagMask = 7;
inline constexpr uintptr_t kNumberLimit = (UINTPTR_MAX >> kTokenShift) + 1;

// A handle value of `tag`'s kind, or its number (0 for a value of the
// other kind or none).
template <typename Handle>
Handle MakeToken(uintptr_t number, uintptr_t tag) {
  return reinterpret_cast<Handle>(number << kTokenShift | tag);
}

template <typename Handle>
uintptr_t TokenNumber(Handle handle, uintptr_t tag) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return (value & kTagMask) == tag ? value >> kTokenShift : 0;
}

inline uintptr_t FileNumber(os::DeviceHandle handle) { return TokenNumber(handle, kFileTag); }
inline uintptr_t SetNumber(os::DeviceInfoSet set) { return TokenNumber(set, kSetTag); }

// Sets the thread's last error and returns false, as a failing Win32 call.
inline bool Fail(uint32_t error) {
  os::SetLastError(error);
  return false;
}

}  // namespace plx::lab
