#include "host_inbox.h"

#include <algorithm>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace plxctl {
namespace {

// Bounds the callback's wait, so that a host thread busy in a long call
// holds the library's "usb" thread up no longer than this.
constexpr auto kCallbackWait = std::chrono::seconds(2);
constexpr uint32_t kSliceMs = 5;
// How long a type message waits for its record: the library posts it and
// calls the callback right after, so one still unclaimed after this had
// none.
constexpr auto kRecordWait = std::chrono::milliseconds(250);

}  // namespace

HostInbox::~HostInbox() {
  Close();
#ifdef _WIN32
  if (window_ != 0) DestroyWindow(reinterpret_cast<HWND>(window_));
#else
  if (window_ != 0) library_.destroyHostWindow_(window_);
#endif
}

bool HostInbox::Open() {
#ifdef _WIN32
  arrivalMessage_ = RegisterWindowMessageA(PLX_MSG_INTERFACE_ARRIVAL);
  removalMessage_ = RegisterWindowMessageA(PLX_MSG_INTERFACE_REMOVAL);
  // A message-only window of the system's static class: it only queues.
  window_ = reinterpret_cast<uintptr_t>(CreateWindowExA(0, "STATIC", "plxctl", 0, 0, 0, 0, 0,
                                                        HWND_MESSAGE, nullptr,
                                                        GetModuleHandleA(nullptr), nullptr));
#else
  arrivalMessage_ = library_.registerMessage_(PLX_MSG_INTERFACE_ARRIVAL);
  removalMessage_ = library_.registerMessage_(PLX_MSG_INTERFACE_REMOVAL);
  window_ = library_.createHostWindow_();
#endif
  return window_ != 0 && arrivalMessage_ != 0 && removalMessage_ != 0;
}

void PLX_STDCALL HostInbox::Callback(uintptr_t clientObject, const NotifyRecord* record) {
  if (clientObject == 0 || record == nullptr) return;
  reinterpret_cast<HostInbox*>(clientObject)->OnRecord(*record);
}

void HostInbox::OnRecord(const NotifyRecord& record) {
  Pending pending{record};
  std::unique_lock<std::mutex> lock(lock_);
  if (closed_) return;
  records_.push_back(&pending);
  changed_.notify_all();
  changed_.wait_for(lock, kCallbackWait, [&] { return pending.taken || closed_; });
  // Not taken in time: the host thread will not see it.
  records_.erase(std::remove(records_.begin(), records_.end(), &pending), records_.end());
}

void HostInbox::Close() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
  changed_.notify_all();
}

bool HostInbox::WaitMessage(uint32_t ms, uint32_t& message, uintptr_t& wParam, intptr_t& lParam) {
#ifdef _WIN32
  MSG msg;
  if (!PeekMessageA(&msg, reinterpret_cast<HWND>(window_), 0, 0, PM_REMOVE)) {
    if (ms == 0) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    if (!PeekMessageA(&msg, reinterpret_cast<HWND>(window_), 0, 0, PM_REMOVE)) return false;
  }
  message = msg.message;
  wParam = msg.wParam;
  lParam = msg.lParam;
  return true;
#else
  PlxHostMessage msg{};
  if (library_.waitHostMessage_(window_, ms, &msg) != 1) return false;
  message = msg.message;
  wParam = msg.wParam;
  lParam = msg.lParam;
  return true;
#endif
}

void HostInbox::TakeMessages(uint32_t ms) {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  while (WaitMessage(ms, message, wParam, lParam)) {
    ms = 0;
    if (message != arrivalMessage_ && message != removalMessage_) continue;
    messages_.push_back({message == arrivalMessage_, static_cast<uint16_t>(wParam),
                         static_cast<uint32_t>(lParam), std::chrono::steady_clock::now()});
  }
}

InterfaceEvent HostInbox::MakeEvent(const NotifyRecord& record) {
  InterfaceEvent event;
  event.arrival = record.eventType == PLX_EVENT_ARRIVAL;
  event.deviceId = record.deviceId;
  event.path = record.devicePath;
  event.product = record.productText;
  event.pid = record.pidText;
  // The messages of this interface are the ones of its device and kind
  // that came before the record.
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (it->arrival == event.arrival && it->deviceId == event.deviceId) {
      event.types.push_back(it->type);
      it = messages_.erase(it);
    } else {
      ++it;
    }
  }
  return event;
}

void HostInbox::ReleaseUnclaimed(std::chrono::steady_clock::time_point before) {
  while (!messages_.empty() && messages_.front().taken < before) {
    const TypeMessage first = messages_.front();
    InterfaceEvent event;
    event.arrival = first.arrival;
    event.deviceId = first.deviceId;
    // The messages of one device and kind told one after the other are one
    // event, as the services of one network interface are.
    while (!messages_.empty() && messages_.front().taken < before &&
           messages_.front().arrival == first.arrival &&
           messages_.front().deviceId == first.deviceId) {
      event.types.push_back(messages_.front().type);
      messages_.erase(messages_.begin());
    }
    ready_.push_back(std::move(event));
  }
}

bool HostInbox::Next(uint32_t ms, InterfaceEvent& event) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!ready_.empty()) {
      event = std::move(ready_.front());
      ready_.pop_front();
      return true;
    }
    Pending* pending = nullptr;
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (!records_.empty()) pending = records_.front();
    }
    if (pending != nullptr) {
      // The callback waits: every message posted before its record is in
      // the window's queue now.
      TakeMessages(0);
      std::lock_guard<std::mutex> lock(lock_);
      if (!records_.empty() && records_.front() == pending) {
        InterfaceEvent recorded = MakeEvent(pending->record);
        // Every message left was posted before this record and is not its
        // own: no record will claim it.
        ReleaseUnclaimed(std::chrono::steady_clock::time_point::max());
        ready_.push_back(std::move(recorded));
        pending->taken = true;
        records_.pop_front();
        changed_.notify_all();
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    ReleaseUnclaimed(now - kRecordWait);
    if (!ready_.empty()) continue;
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    TakeMessages(static_cast<uint32_t>(std::min<long long>(left, kSliceMs)));
  }
}

// Types told by message alone a moment ago (the services of a network
// interface, told once its phone's table has been read) count as told.
std::vector<InterfaceEvent> HostInbox::Drain() {
  std::vector<InterfaceEvent> events;
  InterfaceEvent event;
  while (Next(0, event)) events.push_back(std::move(event));
  TakeMessages(0);
  ReleaseUnclaimed(std::chrono::steady_clock::time_point::max());
  while (Next(0, event)) events.push_back(std::move(event));
  return events;
}

}  // namespace plxctl
