// Overlapped requests that a driver went on holding after they were
// cancelled. The driver still writes such a request's buffers and
// Overlapped, and sets its event, when it finally lets it go, so the
// request's memory must not be freed before: it is kept here until then.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "os/device_stack.h"
#include "os/port.h"

namespace plx {

// The part of a request record that the stack and the driver own while the
// request runs. A switch derives its record from it, buffers included.
struct RequestRecord {
  virtual ~RequestRecord() = default;
  os::UniqueEvent done;  // manual reset; set when the request ends
  os::Overlapped overlapped;
};

class HeldRequests {
 public:
  // The one keeper of the process. Never destroyed: a request still held at
  // exit must not have its memory freed under the driver.
  static HeldRequests& Instance();

  // True when the request on `device` still runs after its cancellation
  // (GetOverlappedResult answers ERROR_IO_INCOMPLETE).
  static bool StillRunning(os::DeviceHandle device, RequestRecord& record);

  // Keeps `record` until its event is set; frees the kept ones that ended.
  void Keep(std::unique_ptr<RequestRecord> record);

  // How many are still kept, after freeing those that ended.
  size_t Count();

 private:
  HeldRequests() = default;
  void FreeEnded();  // lock_ held

  std::mutex lock_;
  std::vector<std::unique_ptr<RequestRecord>> records_;
};

}  // namespace plx
