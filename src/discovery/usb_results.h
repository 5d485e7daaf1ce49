// Result codes of the USB topology queries.
#pragma once

#include <cstdint>

#include "core/result_codes.h"

namespace plx {

constexpr Result kUsbOk = 0;
constexpr Result kUsbNoMemory = 1;         // no memory for a request buffer
constexpr Result kUsbUnsupportedKind = 3;  // FindDescriptor: unknown descriptor kind
constexpr Result kUsbFailed = 5;           // a system call failed or nothing matched
constexpr Result kUsbInvalidPath = 6;      // path not valid or a prerequisite lookup failed

// GetDeviceProperty / GetDevNodeProperty outcomes (kUsbInvalidPath as well).
constexpr uint32_t kPropertyFailed = 0;
constexpr uint32_t kPropertyRead = 1;

}  // namespace plx
