// Result codes used inside the library. The host-visible ones mirror the
// public header so that every layer names the same numbers.
#pragma once

#include <cstdint>

#include "plx/plx_core.h"

namespace plx {

using Result = uint32_t;

constexpr Result kOk = PLX_RESULT_OK;
constexpr Result kSocketsFailed = PLX_RESULT_SOCKETS_FAILED;
constexpr Result kUnknownOpcode = PLX_RESULT_UNKNOWN_OPCODE;
constexpr Result kNoDevice = PLX_RESULT_NO_DEVICE;
constexpr Result kStartFailed = PLX_RESULT_START_FAILED;
constexpr Result kNotSwitched = PLX_RESULT_NOT_SWITCHED;
constexpr Result kNoInterfaceType = PLX_RESULT_NO_INTERFACE_TYPE;
constexpr Result kCapacityTooSmall = PLX_RESULT_CAPACITY;
constexpr Result kNullInput = PLX_RESULT_NULL_INPUT;

// Settings reads and registration refusals share the generic failure code.
constexpr Result kNotFound = 5;
constexpr Result kRefused = 5;

constexpr uint16_t kNoDeviceId = PLX_NO_DEVICE_ID;

}  // namespace plx
