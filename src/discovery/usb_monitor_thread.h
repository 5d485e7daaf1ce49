#pragma once

#include "core/worker_thread.h"

namespace plx {

// "usb": the USB device monitor. Its window receives the device-change
// messages, the timers of postponed events and WM_HVXPLXCORE_POSTPONE.
class USBMonitorThread : public WorkerThread {
 public:
  USBMonitorThread() : WorkerThread("usb") {}

 protected:
  std::unique_ptr<ThreadWindow> MakeWindow() override;
  bool CreateWindow(ThreadWindow& window) override;
  void OnReady(ThreadWindow& window) override;
  void OnLoopEnd(ThreadWindow& window) override;
};

}  // namespace plx
