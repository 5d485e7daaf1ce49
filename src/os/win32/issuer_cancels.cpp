#include "os/win32/issuer_cancels.h"

#include <algorithm>
#include <utility>

#include "os/win32/unique_handle.h"

namespace plx::os::win32 {
namespace {

constexpr BOOL kAutoReset = FALSE;
constexpr BOOL kInitiallyReset = FALSE;
constexpr DWORD kBell = WAIT_OBJECT_0 + 1;

// What is left of `ms` after `elapsed`; INFINITE stays so.
DWORD Remaining(DWORD ms, DWORD elapsed) {
  if (ms == INFINITE) return INFINITE;
  return elapsed >= ms ? 0 : ms - elapsed;
}

}  // namespace

IssuerCancels& IssuerCancels::Instance() {
  static IssuerCancels cancels;
  return cancels;
}

// Cancels that have nothing left to end go as new ones come, so that a
// thread that never waits again leaves no more than its last few.
void IssuerCancels::Ask(DWORD thread, Cancel cancel) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(asked_, [](const Asked& asked) { return !asked.cancel.wanted(); });
  asked_.push_back(Asked{thread, std::move(cancel)});
  for (const Waiting& waiting : waiting_) {
    if (waiting.thread == thread) ::SetEvent(waiting.bell);
  }
}

DWORD IssuerCancels::Wait(HANDLE handle, DWORD ms) {
  const DWORD thread = ::GetCurrentThreadId();
  UniqueHandle bell(::CreateEventA(nullptr, kAutoReset, kInitiallyReset, nullptr));
  if (!bell) {
    RunOwn(thread);
    return ::WaitForSingleObject(handle, ms);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.push_back(Waiting{thread, bell.get()});
  }
  const DWORD result = WaitRinging(handle, bell.get(), ms, thread);
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(waiting_, [&](const Waiting& waiting) { return waiting.bell == bell.get(); });
  return result;
}

// A ring ends the wait for the handle only to run the cancels, then the
// wait goes on for what is left of its time.
DWORD IssuerCancels::WaitRinging(HANDLE handle, HANDLE bell, DWORD ms, DWORD thread) {
  const DWORD start = ::GetTickCount();
  const HANDLE both[] = {handle, bell};
  for (;;) {
    RunOwn(thread);
    const DWORD result =
        ::WaitForMultipleObjects(2, both, FALSE, Remaining(ms, ::GetTickCount() - start));
    if (result != kBell) return result;
  }
}

// Run outside the lock: a cancel may complete requests whose waiters ask.
void IssuerCancels::RunOwn(DWORD thread) {
  std::vector<Asked> own;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto others =
        std::stable_partition(asked_.begin(), asked_.end(),
                              [thread](const Asked& asked) { return asked.thread == thread; });
    own.assign(std::make_move_iterator(asked_.begin()), std::make_move_iterator(others));
    asked_.erase(asked_.begin(), others);
  }
  for (const Asked& asked : own) {
    if (asked.cancel.wanted()) asked.cancel.run();
  }
}

}  // namespace plx::os::win32
