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

  // Forgets every window of the set and the owners among them; the stop
  // calls it for the internal set once the worker threads have ended, so
  // that no later delivery goes to a window that is gone.
  void ForgetClients(ClientSet set);

  // Names the one internal window that handles, and frees, the heap record
  // that `message` carries.
  void SetOwner(uint32_t message, os::WindowHandle window);
  // Posts a record-carrying message to its owner alone. False when there is
  // no owner or the post failed: the record is still the caller's to free.
  bool PostToOwner(uint32_t message, os::WParam wParam, os::LParam lParam);
  // Sends to one internal window and gives its handler's result; 0 when the
  // window is gone.
  os::LResult SendTo(os::WindowHandle window, uint32_t message, os::WParam wParam,
                     os::LParam lParam);

 private:
  // Logs the delivery as Post does: by name to the host, or as unknown.
  void LogDelivery(uint32_t message, os::WParam wParam, os::LParam lParam, bool send,
                   bool internal);

  std::recursive_mutex lock_;  // guards clients_, owners_ and names_; never held while delivering
  std::set<os::WindowHandle> clients_[2];
  std::map<uint32_t, os::WindowHandle> owners_;
  std::map<uint32_t, std::string> names_;
};

}  // namespace plx
