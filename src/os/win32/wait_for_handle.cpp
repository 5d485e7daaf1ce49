#include "os/win32/wait_for_handle.h"

namespace plx::os::win32 {

WaitResult WaitForHandle(HANDLE handle, uint32_t ms) {
  if (handle == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::kFailed;
  }
  switch (::WaitForSingleObject(handle, ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace plx::os::win32
