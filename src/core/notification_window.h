#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "core/thread_window.h"
#include "plx/plx_core.h"

namespace plx {

struct DeviceEvent;

// What WM_HVXPLXCORE_REGCALLBACK carries; made by the start, owned by the
// message, freed by the window that handles it.
struct CallbackPair {
  uintptr_t clientObject = 0;
  ClientCallback callback = nullptr;
};

// The "notification" thread's window: keeps the host's callbacks and calls
// them, in registration order, for every interface arrival and removal.
class NotificationWindow : public ThreadWindow {
 public:
  ~NotificationWindow() override;

  // Drops every registration; the thread does this when its loop ends.
  void ReleaseCallbacks();

 protected:
  bool HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                     os::LResult& result) override;

 private:
  void OnRegisterCallback(os::WParam add, CallbackPair* pair);
  void OnNotification(const DeviceEvent* event);
  // Calls one callback; false when it raised or threw (logged).
  bool CallCallback(const CallbackPair& entry, NotifyRecord& record);
  struct CallbackCall {
    const CallbackPair* entry;
    NotifyRecord* record;
  };
  static void RunCallback(void* context);
  static void BuildRecord(const DeviceEvent& event, NotifyRecord& record);

  std::recursive_mutex lock_;  // guards callbacks_; held while they run
  std::list<CallbackPair> callbacks_;
};

}  // namespace plx
