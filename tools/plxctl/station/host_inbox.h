// What the library tells this host: the arrival and removal messages to its
// window and the client callback's records, put back in the order they were
// told. The library posts an interface's type messages and then calls the
// callback for it, holding its "usb" thread until the callback returns; the
// callback here waits until the host thread has taken the messages posted
// before it, so each record gets exactly its own interface's types.
// Some types are told by message alone: a network interface's services once
// its address is known, or the types of a record whose callback gave up
// waiting. They become events of their own, without a path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "library.h"
#include "plx/plx_core.h"

namespace plxctl {

struct InterfaceEvent {
  bool arrival = true;
  uint16_t deviceId = PLX_NO_DEVICE_ID;
  std::vector<uint32_t> types;
  std::string path;
  std::string product;
  std::string pid;
};

class HostInbox {
 public:
  explicit HostInbox(const Library& library) : library_(library) {}
  ~HostInbox();
  HostInbox(const HostInbox&) = delete;
  HostInbox& operator=(const HostInbox&) = delete;

  // Makes the window; false when it cannot be made.
  bool Open();
  uintptr_t Window() const { return window_; }
  uintptr_t ClientObject() { return reinterpret_cast<uintptr_t>(this); }
  static void PLX_STDCALL Callback(uintptr_t clientObject, const NotifyRecord* record);

  // Waits up to `ms` for the next event; false when none came.
  bool Next(uint32_t ms, InterfaceEvent& event);
  // Events told so far, without waiting.
  std::vector<InterfaceEvent> Drain();
  // From here on callbacks do not wait for this thread (before a stop).
  void Close();

 private:
  struct Pending {
    NotifyRecord record;
    bool taken = false;
  };
  void TakeMessages(uint32_t ms);
  bool WaitMessage(uint32_t ms, uint32_t& message, uintptr_t& wParam, intptr_t& lParam);
  void OnRecord(const NotifyRecord& record);
  InterfaceEvent MakeEvent(const NotifyRecord& record);
  // Types taken before `before` that no record claimed, as events.
  void ReleaseUnclaimed(std::chrono::steady_clock::time_point before);

  const Library& library_;
  uintptr_t window_ = 0;
  uint32_t arrivalMessage_ = 0;
  uint32_t removalMessage_ = 0;
  // Types told by message and not yet claimed by a record, in order.
  struct TypeMessage {
    bool arrival;
    uint16_t deviceId;
    uint32_t type;
    std::chrono::steady_clock::time_point taken;
  };
  std::vector<TypeMessage> messages_;

  std::mutex lock_;  // guards the three below
  std::condition_variable changed_;
  std::deque<Pending*> records_;  // owned by the waiting callbacks
  bool closed_ = false;
  std::deque<InterfaceEvent> ready_;  // this thread's own
};

}  // namespace plxctl
