#include "os/win32/product/device_object.h"

#include <algorithm>

#include "os/win32/event_object.h"
#include "os/win32/product/orphan_requests.h"

namespace plx::os {
namespace {

constexpr BOOL kManualReset = TRUE;
constexpr BOOL kInitiallyReset = FALSE;
// How long a cancel or a close waits for the cancelled requests: a driver
// may hold one for ever, and no host thread or the "usb" thread may hang.
constexpr ULONGLONG kCancelWaitMs = 500;
constexpr DWORD kPollMs = 10;

void Store(uint32_t* target, DWORD value) {
  if (target != nullptr) *target = value;
}

}  // namespace

// The system completes requests after CloseHandle returns, into their
// OVERLAPPED: those a driver still holds keep their records elsewhere.
DeviceObject::~DeviceObject() {
  CancelAll();
  std::vector<std::shared_ptr<win32::OverlappedRequests::Request>> held = requests_.Running();
  if (!held.empty()) win32::OrphanRequests::Instance().Adopt(std::move(held));
}

bool DeviceObject::Issue(Overlapped* overlapped, uint32_t* count, const Call& call) {
  if (overlapped != nullptr) return IssueTracked(overlapped, count, call);
  if (overlapped_) return IssueAndWait(count, call);
  DWORD done = 0;
  if (!call(nullptr, &done)) return false;
  Store(count, done);
  return true;
}

// On a synchronous handle the call itself waits; the system still completes
// the OVERLAPPED, so GetOverlappedResult reads it there too.
bool DeviceObject::IssueTracked(Overlapped* overlapped, uint32_t* count, const Call& call) {
  const auto request = requests_.Start(overlapped, win32::KernelEventOf(overlapped->event));
  if (!request) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  DWORD done = 0;
  if (call(&request->overlapped, &done)) {
    Store(count, done);
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_IO_PENDING) requests_.Refuse(*request, error);
  ::SetLastError(error);
  return false;
}

// A request without an OVERLAPPED on an asynchronous handle would not wait
// for its driver; this one does, on an event of its own.
bool DeviceObject::IssueAndWait(uint32_t* count, const Call& call) {
  win32::UniqueHandle done(::CreateEventA(nullptr, kManualReset, kInitiallyReset, nullptr));
  if (!done) return false;
  OVERLAPPED request{};
  request.hEvent = done.get();
  DWORD transferred = 0;
  if (!call(&request, &transferred)) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (!::GetOverlappedResult(file_.get(), &request, &transferred, TRUE)) return false;
  }
  Store(count, transferred);
  return true;
}

bool DeviceObject::Result(Overlapped* overlapped, uint32_t* transferred, bool wait) {
  const auto request = requests_.Find(overlapped);
  if (!request) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD refusal = requests_.RefusalOf(*request);
  if (refusal != ERROR_SUCCESS) {
    ::SetLastError(refusal);
    return false;
  }
  DWORD done = 0;
  const BOOL ok = ::GetOverlappedResult(file_.get(), &request->overlapped, &done, wait);
  const DWORD error = ::GetLastError();
  if (ok || error != ERROR_IO_INCOMPLETE) {
    requests_.Collect(*request);
    Store(transferred, done);
  }
  ::SetLastError(error);
  return ok != FALSE;
}

// CancelIo only asks the drivers; the wait lets the cancelled requests
// complete before the caller frees its buffers, for a bounded while.
bool DeviceObject::CancelOwn() {
  if (!::CancelIo(file_.get())) return false;
  WaitFor(requests_.RunningOf(::GetCurrentThreadId()));
  return true;
}

// CancelIoEx also ends the requests of other threads, synchronous ones
// included, so that a close ends a call that waits on another thread.
void DeviceObject::CancelAll() {
  if (!file_) return;
  ::CancelIoEx(file_.get(), nullptr);
  WaitFor(requests_.Running());
}

// The system's CancelIoEx marks the process's requests on the file, those
// of other threads and synchronous ones included, and does not wait for
// them; it fails with ERROR_NOT_FOUND when it finds none. One request is
// named by the OVERLAPPED the system was given, the record kept here.
bool DeviceObject::CancelMarked(Overlapped* overlapped) {
  if (overlapped == nullptr) return ::CancelIoEx(file_.get(), nullptr) != FALSE;
  const auto request = requests_.Find(overlapped);
  if (!request) {
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  return ::CancelIoEx(file_.get(), &request->overlapped) != FALSE;
}

// Requests still running at the deadline stay so: their callers see
// ERROR_IO_INCOMPLETE and keep their buffers.
void DeviceObject::WaitFor(
    const std::vector<std::shared_ptr<win32::OverlappedRequests::Request>>& requests) {
  const ULONGLONG deadline = ::GetTickCount64() + kCancelWaitMs;
  for (const auto& request : requests) {
    while (win32::OverlappedRequests::IsRunning(*request)) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return;
      const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kPollMs));
      if (request->overlapped.hEvent != nullptr) {
        ::WaitForSingleObject(request->overlapped.hEvent, slice);
      } else {
        ::Sleep(slice);
      }
    }
  }
}

}  // namespace plx::os
