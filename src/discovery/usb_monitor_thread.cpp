#include "discovery/usb_monitor_thread.h"

namespace plx {
namespace {

// Device monitoring (notification registration, start-up enumeration,
// arrivals, removals and postponed events) is built on this window with the
// device stack; until then it runs its loop and handles no message.
class USBMonitorWindow : public ThreadWindow {
 protected:
  bool Handle(uint32_t, os::WParam, os::LParam, os::LResult&) override { return false; }
};

}  // namespace

std::unique_ptr<ThreadWindow> USBMonitorThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) USBMonitorWindow);
}

}  // namespace plx
