// The serial-port records of the port and their Win32 twins, field by field.
#pragma once

#include "os/device_stack.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

DCB ToWin32(const Dcb& dcb);
Dcb FromWin32(const DCB& dcb);

COMMTIMEOUTS ToWin32(const CommTimeouts& timeouts);
CommTimeouts FromWin32(const COMMTIMEOUTS& timeouts);

ComStat FromWin32(const COMSTAT& stat);

}  // namespace plx::os::win32
