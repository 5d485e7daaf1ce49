// Events with the Windows reset rules.
#include <condition_variable>
#include <mutex>
#include <new>

#include "os/port.h"
#include "os/posix/posix_time.h"

namespace plx::os {

// Cache lines of its own: events of different threads, made one after
// another, would otherwise share one, and each wait and set would pull it
// from the other thread's core.
struct alignas(64) EventObject {
  const bool manualReset;
  std::mutex mutex;
  std::condition_variable signaledChanged;
  bool signaled;  // guarded by mutex
};

EventHandle CreateEvent(bool manualReset, bool initialState) {
  auto* event = new (std::nothrow) EventObject{manualReset, {}, {}, initialState};
  if (event == nullptr) SetLastError(kErrorNotEnoughMemory);
  return event;
}

bool SetEvent(EventHandle event) {
  if (event == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  {
    std::lock_guard lock(event->mutex);
    event->signaled = true;
  }
  // An automatic-reset event releases a single waiter.
  if (event->manualReset) {
    event->signaledChanged.notify_all();
  } else {
    event->signaledChanged.notify_one();
  }
  return true;
}

bool ResetEvent(EventHandle event) {
  if (event == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::lock_guard lock(event->mutex);
  event->signaled = false;
  return true;
}

WaitResult WaitForEvent(EventHandle event, uint32_t ms) {
  if (event == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  std::unique_lock lock(event->mutex);
  auto signaled = [event] { return event->signaled; };
  if (const auto deadline = posix::DeadlineAfter(ms)) {
    if (!event->signaledChanged.wait_until(lock, *deadline, signaled)) return WaitResult::kTimeout;
  } else {
    event->signaledChanged.wait(lock, signaled);
  }
  if (!event->manualReset) event->signaled = false;
  return WaitResult::kSignaled;
}

// Like CloseHandle, it must not race a wait on the same event.
void CloseEvent(EventHandle event) { delete event; }

}  // namespace plx::os
