#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/result_codes.h"
#include "os/port.h"

namespace plx {

// Delivers the registered messages to the host window (host clients) or to
// the worker threads' windows (internal clients), and names every message
// that goes to the host in the log.
class MSGDispatcher {
 public:
  enum ClientSet { kInternal = 0, kHost = 1 };

  Result Init(os::WindowHandle hostWindow);
  Result AddClient(os::WindowHandle window, ClientSet set);
  // Forgets the window of a worker that the stop gave up on: a message sent
  // to it would wait for a handler that may never return.
  void RemoveClient(os::WindowHandle window, ClientSet set);
  void Post(uint32_t message, os::WParam wParam, os::LParam lParam, bool send, bool internal);
  void Cleanup();
  size_t ClientCount(ClientSet set);

 private:
  std::recursive_mutex lock_;  // guards clients_ and names_; never held while delivering
  std::set<os::WindowHandle> clients_[2];
  std::map<uint32_t, std::string> names_;
};

}  // namespace plx
