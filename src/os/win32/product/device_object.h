#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "os/device_stack.h"
#include "os/win32/product/overlapped_requests.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os {

// What a DeviceHandle points at: a device file and the records of its
// overlapped requests. The file closes with the object, after its requests
// were cancelled; the records of those a driver still holds go to
// OrphanRequests, which frees them when they complete.
//
// Before Vista the system has no CancelIoEx: a cancel of another thread's
// requests is then run by their issuer in its next wait (IssuerCancels), and
// the requests without an OVERLAPPED of a synchronous handle are beyond
// reach (the ADB driver's carry their own time-out).
struct DeviceObject : std::enable_shared_from_this<DeviceObject> {
 public:
  // ReadFile, WriteFile or DeviceIoControl with these two of its arguments.
  using Call = std::function<BOOL(OVERLAPPED* request, DWORD* done)>;

  DeviceObject(win32::UniqueHandle&& file, bool overlapped)
      : file_(std::move(file)), overlapped_(overlapped) {}
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;
  ~DeviceObject();

  HANDLE File() const { return file_.get(); }

  // Runs `call` as the hooks document: on the caller's Overlapped when there
  // is one, else to the end even on an asynchronous handle.
  bool Issue(Overlapped* overlapped, uint32_t* count, const Call& call);

  // GetOverlappedResult of the request last started on `overlapped`.
  bool Result(Overlapped* overlapped, uint32_t* transferred, bool wait);

  // CancelIo, then waits a bounded while for the calling thread's
  // cancelled requests.
  bool CancelOwn();

  // Cancels every thread's requests and waits a bounded while for them:
  // before a close.
  void CancelAll();

  // CancelIoEx: marks every thread's requests, or the one on `overlapped`,
  // and returns at once.
  bool CancelMarked(Overlapped* overlapped);

 private:
  using Request = win32::OverlappedRequests::Request;

  bool IssueTracked(Overlapped* overlapped, uint32_t* count, const Call& call);
  bool IssueAndWait(uint32_t* count, const Call& call);
  // Without CancelIoEx: CancelIo here for the calling thread's requests,
  // through their issuers for the others'. False when none runs.
  bool CancelThroughIssuers(const std::vector<std::shared_ptr<Request>>& requests);
  // Waits for the request in a wait that runs the cancels asked of this thread.
  void AwaitInIssuerWait(const Request& request);
  void WaitFor(const std::vector<std::shared_ptr<Request>>& requests);

  win32::UniqueHandle file_;
  const bool overlapped_;               // opened with FILE_FLAG_OVERLAPPED
  win32::OverlappedRequests requests_;  // outlives no running request: see ~DeviceObject
};

}  // namespace plx::os
