// Threads of the port over kernel32.
#include <memory>

#include "os/port.h"
#include "os/win32/fault_switches.h"
#include "os/win32/unique_handle.h"
#include "os/win32/wait_for_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os {

// What a ThreadHandle points at: the owned thread HANDLE.
struct ThreadObject {
  win32::UniqueHandle handle;
};

namespace {

constexpr SIZE_T kDefaultStackSize = 0;
constexpr DWORD kRunAtOnce = 0;

// What the new thread needs; it frees this before running the procedure.
struct ThreadStart {
  ThreadProc proc;
  void* argument;
};

DWORD WINAPI RunThread(LPVOID parameter) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
  const ThreadStart copy = *start;
  start.reset();
  return copy.proc(copy.argument);
}

HANDLE HandleOf(ThreadHandle thread) { return thread == nullptr ? nullptr : thread->handle.get(); }

bool RefuseNullThread() {
  ::SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* argument, uint32_t* id) {
  if (!win32::FaultSwitches::TakeThreadStart()) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_unique<ThreadObject>();
  auto start = std::make_unique<ThreadStart>(ThreadStart{proc, argument});
  DWORD threadId = 0;
  object->handle.reset(
      ::CreateThread(nullptr, kDefaultStackSize, &RunThread, start.get(), kRunAtOnce, &threadId));
  if (!object->handle) return nullptr;
  start.release();  // the thread owns it now
  if (id != nullptr) *id = threadId;
  return object.release();
}

WaitResult WaitForThread(ThreadHandle thread, uint32_t ms) {
  return win32::WaitForHandle(HandleOf(thread), ms);
}

bool TerminateThread(ThreadHandle thread, uint32_t exitCode) {
  if (thread == nullptr) return RefuseNullThread();
  return ::TerminateThread(HandleOf(thread), exitCode) != FALSE;
}

// Nothing is done to the thread: TerminateThread in the middle of a lock or
// of a heap call would leave it held for the rest of the process.
bool AbandonThread(ThreadHandle thread, uint32_t) {
  if (thread == nullptr) return RefuseNullThread();
  return true;
}

bool GetThreadExitCode(ThreadHandle thread, uint32_t* code) {
  if (thread == nullptr) return RefuseNullThread();
  DWORD exitCode = 0;
  if (!::GetExitCodeThread(HandleOf(thread), &exitCode)) return false;
  *code = exitCode;
  return true;
}

void CloseThread(ThreadHandle thread) { delete thread; }

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

bool ThreadAbandoned() { return false; }

void Sleep(uint32_t ms) { ::Sleep(ms); }

}  // namespace plx::os
