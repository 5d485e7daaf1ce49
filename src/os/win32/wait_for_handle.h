#pragma once

#include "os/port.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// WaitForSingleObject on `handle` (null: fails with ERROR_INVALID_HANDLE).
WaitResult WaitForHandle(HANDLE handle, uint32_t ms);

}  // namespace plx::os::win32
