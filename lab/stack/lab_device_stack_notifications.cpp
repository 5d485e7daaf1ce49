// Device-change notifications: the messages of a change of the machine, and
// the windows registered for them.
#include <chrono>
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
// messages of one go out only after those of every earlier one. They are
// sent with no lock of the lab held, since a window procedure may change the
// machine again meanwhile (as a host callback does that pulls a phone while
// the "usb" thread handles an arrival). That change's thread then sends
// what is still queued before it, and its own messages, at once: a window
// busy in a send of its own takes them in, in order, before its send returns.
void LabDeviceStack::SendQueued() {
  for (;;) {
    NotificationCenter::Message message;
    {
      std::lock_guard lock(mutex_);
      while (!outbox_.empty() && !notifications_.Registered(outbox_.front().registration)) {
        outbox_.pop_front();
      }
      if (outbox_.empty()) return;
      message = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (message.event == os::kDbtDeviceArrival && !message.record.empty()) {
      lastArrivalSentNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
    }
    os::SendMessage(message.window, os::kWmDeviceChange, message.event, message.LParam());
  }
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
