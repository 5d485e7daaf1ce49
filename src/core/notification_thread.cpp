#include "core/notification_thread.h"

#include "core/notification_window.h"

namespace plx {

std::unique_ptr<ThreadWindow> NotificationThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) NotificationWindow);
}

void NotificationThread::OnLoopEnd(ThreadWindow& window) {
  static_cast<NotificationWindow&>(window).ReleaseCallbacks();
}

}  // namespace plx
