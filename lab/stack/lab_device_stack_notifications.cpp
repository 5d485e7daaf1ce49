// Device-change notifications: the messages of a change of the machine, and
// the windows registered for them.
#include <chrono>
#include <thread>
#include <utility>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "os/port.h"

namespace plx::lab {

void LabDeviceStack::Queue(const LabChanges& changes) {
  for (const LabChange& change : changes) {
    for (NotificationCenter::Message& message : notifications_.MessagesFor(change)) {
      outbox_.push_back(std::move(message));
    }
  }
}

// Windows tells the changes of the machine in the order they happened: the
// messages of one go out only after those of every earlier one, and a
// change made while a window handles a message (a host callback that pulls
// a phone while the "usb" thread handles an arrival) is told after that
// message's handler returns. So one thread sends at a time: a change's
// thread that finds another sending leaves its messages to that one, which
// sends them in turn. A window procedure of the sending thread itself that
// changes the machine gets that change's messages nested. They are sent
// with no lock of the lab held.
void LabDeviceStack::SendQueued() {
  std::unique_lock lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (sending_ && sender_ != self) return;
  const bool outermost = !sending_;
  sending_ = true;
  sender_ = self;
  for (;;) {
    while (!outbox_.empty() && !notifications_.Registered(outbox_.front().registration)) {
      outbox_.pop_front();
    }
    if (outbox_.empty()) break;
    NotificationCenter::Message message = std::move(outbox_.front());
    outbox_.pop_front();
    lock.unlock();
    if (message.event == os::kDbtDeviceArrival && !message.record.empty()) {
      lastArrivalSentNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
    }
    os::SendMessage(message.window, os::kWmDeviceChange, message.event, message.LParam());
    lock.lock();
  }
  // Under the same hold as the last look at the outbox: a change queued
  // after it finds no sender and sends its messages itself.
  if (outermost) {
    sending_ = false;
    told_.notify_all();
  }
}

// The scheduler's changes are made, and every message sent: a change left
// to another thread's send counts until that send is done.
bool LabDeviceStack::WaitIdle(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!scheduler_.WaitIdle(timeoutMs)) return false;
  std::unique_lock lock(mutex_);
  return told_.wait_until(lock, deadline, [this] { return !sending_ && outbox_.empty(); });
}

os::NotificationHandle LabDeviceStack::RegisterNotification(
    os::WindowHandle recipient, const os::DeviceBroadcastInterface* filter, uint32_t flags) {
  if (!os::IsWindow(recipient)) {
    os::SetLastError(os::kErrorInvalidWindowHandle);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  uint32_t error = 0;
  os::NotificationHandle handle = notifications_.Register(recipient, filter, flags, &error);
  if (handle == nullptr) os::SetLastError(error);
  return handle;
}

bool LabDeviceStack::UnregisterNotification(os::NotificationHandle handle) {
  std::lock_guard lock(mutex_);
  return notifications_.Unregister(handle) || Fail(os::kErrorInvalidHandle);
}

}  // namespace plx::lab
