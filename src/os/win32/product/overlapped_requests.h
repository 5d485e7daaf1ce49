#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "os/device_stack.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// The OVERLAPPED records of one device handle's requests.
//
// The system writes a request's OVERLAPPED until the request completes, and
// a caller may free its os::Overlapped once the event is set, so the records
// live here, keyed by the caller's Overlapped (whose `system` words stay
// unused); only the event is the caller's, and it must live until the
// request has completed. A record is
// freed once its request has completed and a newer request on the same
// Overlapped has replaced it or its outcome has been collected; the others
// go with the handle, which cancels them first and hands those that a
// driver still holds to OrphanRequests.
class OverlappedRequests {
 public:
  struct Request {
    OVERLAPPED overlapped{};
    const Overlapped* key = nullptr;
    DWORD thread = 0;               // the thread that started it, for CancelIo
    DWORD refusal = ERROR_SUCCESS;  // the error of a request that never started
    bool replaced = false;          // a newer request uses the same Overlapped
    bool collected = false;         // its outcome was read once
  };

  // A zeroed record for a new request on `key` whose completion sets
  // `event`; null when memory runs out.
  std::shared_ptr<Request> Start(const Overlapped* key, HANDLE event);

  // The request failed without starting: the system will not write it.
  void Refuse(Request& request, DWORD error);

  // The latest request on `key`, or null.
  std::shared_ptr<Request> Find(const Overlapped* key) const;

  // ERROR_SUCCESS, or the error of a request that never started.
  DWORD RefusalOf(const Request& request) const;

  // Its outcome has been read: it may go at the next Start.
  void Collect(Request& request);

  // The requests still running that `thread` started.
  std::vector<std::shared_ptr<Request>> RunningOf(DWORD thread) const;

  // Every request still running.
  std::vector<std::shared_ptr<Request>> Running() const;

  // The system has not completed it yet (it may do so from any thread).
  static bool IsRunning(const Request& request);

 private:
  void Prune();

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Request>> requests_;  // oldest first
};

}  // namespace plx::os::win32
