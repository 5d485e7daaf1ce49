#include "os/win32/product/device_object.h"

#include <algorithm>

#include "os/win32/event_object.h"
#include "os/win32/issuer_cancels.h"
#include "os/win32/product/orphan_requests.h"
#include "os/win32/system_entries.h"

namespace plx::os {
namespace {

constexpr BOOL kManualReset = TRUE;
constexpr BOOL kInitiallyReset = FALSE;
// How long a cancel or a close waits for the cancelled requests: a driver
// may hold one for ever, and no host thread or the "usb" thread may hang.
constexpr DWORD kCancelWaitMs = 500;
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
// for its driver; this one does, on an event of its own. It is kept with the
// file's others, so that a cancel of every thread's requests finds it.
bool DeviceObject::IssueAndWait(uint32_t* count, const Call& call) {
  win32::UniqueHandle done(::CreateEventA(nullptr, kManualReset, kInitiallyReset, nullptr));
  if (!done) return false;
  const Overlapped key;  // names the request among the file's while it runs
  const auto request = requests_.Start(&key, done.get());
  if (!request) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  DWORD transferred = 0;
  BOOL ok = call(&request->overlapped, &transferred);
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
    AwaitInIssuerWait(*request);
    ok = ::GetOverlappedResult(file_.get(), &request->overlapped, &transferred, TRUE);
  }
  const DWORD error = ::GetLastError();
  if (!ok && win32::OverlappedRequests::IsRunning(*request)) requests_.Refuse(*request, error);
  requests_.Collect(*request);
  if (!ok) {
    ::SetLastError(error);
    return false;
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
  if (wait) AwaitInIssuerWait(*request);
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
  if (const auto cancelIoEx = win32::SystemEntries::CancelIoEx()) {
    cancelIoEx(file_.get(), nullptr);
  } else {
    CancelThroughIssuers(requests_.Running());
  }
  WaitFor(requests_.Running());
}

// The system's CancelIoEx marks the process's requests on the file, those
// of other threads and synchronous ones included, and does not wait for
// them; it fails with ERROR_NOT_FOUND when it finds none. One request is
// named by the OVERLAPPED the system was given, the record kept here.
bool DeviceObject::CancelMarked(Overlapped* overlapped) {
  const auto cancelIoEx = win32::SystemEntries::CancelIoEx();
  if (overlapped == nullptr) {
    if (cancelIoEx != nullptr) return cancelIoEx(file_.get(), nullptr) != FALSE;
    return CancelThroughIssuers(requests_.Running());
  }
  const auto request = requests_.Find(overlapped);
  if (!request) {
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  if (cancelIoEx != nullptr) return cancelIoEx(file_.get(), &request->overlapped) != FALSE;
  if (!win32::OverlappedRequests::IsRunning(*request)) {
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  return CancelThroughIssuers({request});
}

// CancelIo ends all of its thread's requests on the file: a request named
// alone takes its issuer's others on the file with it.
bool DeviceObject::CancelThroughIssuers(const std::vector<std::shared_ptr<Request>>& requests) {
  if (requests.empty()) {
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  const DWORD self = ::GetCurrentThreadId();
  bool own = false;
  for (const auto& request : requests) {
    if (request->thread == self) {
      own = true;
      continue;
    }
    const std::weak_ptr<DeviceObject> device = weak_from_this();
    win32::IssuerCancels::Instance().Ask(
        request->thread, {[request] { return win32::OverlappedRequests::IsRunning(*request); },
                          [device, request] {
                            const std::shared_ptr<DeviceObject> alive = device.lock();
                            if (alive && win32::OverlappedRequests::IsRunning(*request))
                              ::CancelIo(alive->File());
                          }});
  }
  if (own) ::CancelIo(file_.get());
  return true;
}

// The system's own wait in GetOverlappedResult would not run the cancels
// that other threads leave for this one; this wait does, and the system's
// then returns at once.
void DeviceObject::AwaitInIssuerWait(const Request& request) {
  if (win32::SystemEntries::CancelIoEx() != nullptr) return;
  if (!win32::OverlappedRequests::IsRunning(request)) return;
  const HANDLE signalled =
      request.overlapped.hEvent != nullptr ? request.overlapped.hEvent : file_.get();
  win32::IssuerCancels::Instance().Wait(signalled, INFINITE);
}

// Requests still running at the deadline stay so: their callers see
// ERROR_IO_INCOMPLETE and keep their buffers.
void DeviceObject::WaitFor(const std::vector<std::shared_ptr<Request>>& requests) {
  const DWORD start = ::GetTickCount();
  for (const auto& request : requests) {
    while (win32::OverlappedRequests::IsRunning(*request)) {
      // Unsigned: the difference holds across the tick count's wrap.
      const DWORD elapsed = ::GetTickCount() - start;
      if (elapsed >= kCancelWaitMs) return;
      const DWORD slice = std::min(kCancelWaitMs - elapsed, kPollMs);
      if (request->overlapped.hEvent != nullptr) {
        ::WaitForSingleObject(request->overlapped.hEvent, slice);
      } else {
        ::Sleep(slice);
      }
    }
  }
}

}  // namespace plx::os
