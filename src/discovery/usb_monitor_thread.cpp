#include "discovery/usb_monitor_thread.h"

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "discovery/usb_monitor_window.h"
#include "session/device_event.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "thread";
}  // namespace

std::unique_ptr<ThreadWindow> USBMonitorThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) USBMonitorWindow(unserved_));
}

bool USBMonitorThread::CreateWindow(ThreadWindow& window) {
  if (!WorkerThread::CreateWindow(window)) return false;
  // The window exists before the gate so that a failed start can stop the
  // thread at once.
  watching_ = PassStartGate();
  if (!watching_) return true;
  auto& monitor = static_cast<USBMonitorWindow&>(window);
  if (monitor.RegisterNotifications()) return true;
  monitor.UnregisterNotifications();
  return false;
}

bool USBMonitorThread::PassStartGate() {
  switch (Supervisor::Instance().WaitForStartGate(kStartGateWaitMs)) {
    case Supervisor::Gate::kGo:
      return true;
    case Supervisor::Gate::kStartFailed:
      return false;
    case Supervisor::Gate::kTimedOut:
      PLX_LOG_WARNING(kNoDeviceId, "Start gate timed out");
      return true;
  }
  return true;
}

void USBMonitorThread::OnReady(ThreadWindow& window) {
  if (!watching_) return;
  // Postponed events are this window's alone: they are posted to it only.
  Supervisor::Instance().GetDispatcher().SetOwner(RegisteredMessages::Get().postpone,
                                                  window.Handle());
  static_cast<USBMonitorWindow&>(window).EnumeratePresent();
  startupTold_ = true;
}

void USBMonitorThread::OnLoopEnd(ThreadWindow& window) {
  static_cast<USBMonitorWindow&>(window).UnregisterNotifications();
  // No record is posted to the window once its queue has been emptied.
  Supervisor::Instance().GetDispatcher().RemoveClient(window.Handle(), MSGDispatcher::kInternal);
  FreeQueuedRecords(window);
}

void USBMonitorThread::FreeQueuedRecords(ThreadWindow& window) {
  const uint32_t postpone = RegisteredMessages::Get().postpone;
  os::Message message;
  while (os::WaitMessage(&message, window.Handle(), 0) == 1) {
    if (message.message == postpone) delete reinterpret_cast<PostponedEvent*>(message.wParam);
  }
}

}  // namespace plx
