#include "core/notification_thread.h"

#include "core/notification_window.h"
#include "core/registered_messages.h"

namespace plx {

std::unique_ptr<ThreadWindow> NotificationThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) NotificationWindow);
}

// The host's callbacks are called on this thread alone.
std::vector<uint32_t> NotificationThread::OwnedMessages() const {
  return {RegisteredMessages::Get().notification};
}

void NotificationThread::OnLoopEnd(ThreadWindow& window) {
  static_cast<NotificationWindow&>(window).ReleaseCallbacks();
}

}  // namespace plx
