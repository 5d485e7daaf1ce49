#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "os/win32/product/overlapped_requests.h"

namespace plx::os::win32 {

// The records of requests that a driver still held when their handle went.
// The system writes a request's OVERLAPPED when it completes, however late,
// so its record lives here until then instead of going with the handle.
class OrphanRequests {
 public:
  using Request = OverlappedRequests::Request;

  // The one keeper of the process; never destroyed, so that no record goes
  // while the process ends with its request still held.
  static OrphanRequests& Instance();

  // Keeps `requests` (running ones) until they complete.
  void Adopt(std::vector<std::shared_ptr<Request>> requests);

  // Frees the records whose requests have completed; returns how many are
  // still held.
  size_t Prune();

 private:
  OrphanRequests() = default;

  std::mutex lock_;
  std::vector<std::shared_ptr<Request>> held_;
};

}  // namespace plx::os::win32
