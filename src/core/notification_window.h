#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "core/thread_window.h"
#include "plx/plx_core.h"

namespace plx {

struct DeviceEvent;

// What WM_HVXPLXCORE_REGCALLBACK carries; made by the start, freed by the
// window that takes it.
struct CallbackPair {
  uintptr_t clientObject = 0;
  ClientCallback callback = nullptr;
};

// The "notification" thread's window: keeps the host's callbacks and calls
// them, in registration order, for every interface arrival and removal.
class NotificationWindow : public ThreadWindow {
 public:
  // WM_HVXPLXCORE_REGCALLBACK: wParam adds or removes; the handler's result
  // says whether it took the pair (it frees it then). A pair it did not take
  // is still the sender's.
  static constexpr os::WParam kRemoveCallback = 0;
  static constexpr os::WParam kAddCallback = 1;
  static constexpr os::LResult kPairNotTaken = 0;
  static constexpr os::LResult kPairTaken = 1;

  ~NotificationWindow() override;

  // Drops every registration; the thread does this when its loop ends.
  void ReleaseCallbacks();

 protected:
  bool HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                     os::LResult& result) override;

 private:
  bool OnRegisterCallback(os::WParam add, CallbackPair* pair);
  bool AddCallback(const CallbackPair& pair);
  void RemoveCallback(const CallbackPair& pair);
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
