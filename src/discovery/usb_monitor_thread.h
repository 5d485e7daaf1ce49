#pragma once

#include <atomic>

#include "core/worker_thread.h"
#include "discovery/unserved_devices.h"

namespace plx {

// "usb": the USB device monitor. Its window receives the device-change
// messages, the timers of postponed events and WM_HVXPLXCORE_POSTPONE.
class USBMonitorThread : public WorkerThread {
 public:
  // Longer than the start's own wait for the notification window, so that
  // the gate times out only when a start hangs.
  static constexpr uint32_t kStartGateWaitMs = 2 * kWindowWaitMs;

  USBMonitorThread() : WorkerThread("usb") {}

  // Whether every interface present at the start has been told to the host.
  bool StartupTold() const { return startupTold_; }
  // The devices present that got no session; any thread.
  const UnservedDevices& Unserved() const { return unserved_; }

 protected:
  std::unique_ptr<ThreadWindow> MakeWindow() override;
  bool CreateWindow(ThreadWindow& window) override;
  void OnReady(ThreadWindow& window) override;
  void OnLoopEnd(ThreadWindow& window) override;

 private:
  // Whether the start went on: a failed start is only waited out.
  bool PassStartGate();
  // Frees the records of postponed events still queued behind WM_QUIT; the
  // window's destruction would drop them.
  static void FreeQueuedRecords(ThreadWindow& window);

  bool watching_ = false;                 // the thread's own: registered and announcing
  std::atomic<bool> startupTold_{false};  // set by the thread, read by host threads
  UnservedDevices unserved_;              // written by the window, read by host threads
};

}  // namespace plx
