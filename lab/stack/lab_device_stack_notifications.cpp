// Device-change notifications: the messages of a change of the machine, and
// the windows registered for them.
#include <chrono>
#include <iterator>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "os/port.h"

namespace plx::lab {

std::vector<NotificationCenter::Message> LabDeviceStack::MessagesOf(const LabChanges& changes) {
  std::vector<NotificationCenter::Message> messages;
  for (const LabChange& change : changes) {
    std::vector<NotificationCenter::Message> more = notifications_.MessagesFor(change);
    messages.insert(messages.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return messages;
}

// The thread that changed the machine sends the messages of its change, in
// order, with no lock of the lab held: a window procedure may change the
// machine again meanwhile (as a host callback does that plugs a phone while
// the "usb" thread handles an arrival) and its messages go out at once from
// its own thread, as on Windows.
void LabDeviceStack::Send(const std::vector<NotificationCenter::Message>& messages) {
  for (const auto& message : messages) {
    {
      std::lock_guard lock(mutex_);
      if (!notifications_.Registered(message.registration)) continue;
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
