#include "discovery/usb_monitor_thread.h"

#include "discovery/usb_monitor_window.h"

namespace plx {

std::unique_ptr<ThreadWindow> USBMonitorThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) USBMonitorWindow);
}

bool USBMonitorThread::CreateWindow(ThreadWindow& window) {
  if (!WorkerThread::CreateWindow(window)) return false;
  auto& monitor = static_cast<USBMonitorWindow&>(window);
  if (monitor.RegisterNotifications()) return true;
  monitor.UnregisterNotifications();
  return false;
}

void USBMonitorThread::OnReady(ThreadWindow& window) {
  static_cast<USBMonitorWindow&>(window).EnumeratePresent();
}

void USBMonitorThread::OnLoopEnd(ThreadWindow& window) {
  static_cast<USBMonitorWindow&>(window).UnregisterNotifications();
}

}  // namespace plx
