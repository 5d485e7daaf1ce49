#include "os/win32/wait_for_handle.h"

#include "os/win32/issuer_cancels.h"
#include "os/win32/system_entries.h"

namespace plx::os::win32 {

// Without CancelIoEx the waiting thread is the one that can cancel its own
// requests: it runs what other threads asked of it as it waits.
WaitResult WaitForHandle(HANDLE handle, uint32_t ms) {
  if (handle == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::kFailed;
  }
  const DWORD result = SystemEntries::CancelIoEx() != nullptr
                           ? ::WaitForSingleObject(handle, ms)
                           : IssuerCancels::Instance().Wait(handle, ms);
  switch (result) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace plx::os::win32
