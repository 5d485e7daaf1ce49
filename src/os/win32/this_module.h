#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// The module (DLL or, in tests, EXE) that holds this code; null when Windows
// cannot say.
HMODULE ThisModule();

}  // namespace plx::os::win32
