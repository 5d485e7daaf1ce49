#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/thread_window.h"
#include "discovery/unserved_devices.h"
#include "os/device_stack.h"
#include "session/device_event.h"

namespace plx {

struct DeviceBlock;
class Session;
class SessionIterator;

// The "usb" thread's window: turns the system's device-interface reports
// into device events, keeps the hub topology current, makes the session of a
// phone whose first interface arrives, and runs postponed interface events on
// one-shot window timers.
class USBMonitorWindow : public ThreadWindow {
 public:
  static constexpr size_t kRegistrationSlots = 25;

  // `unserved` belongs to the thread and outlives the window.
  explicit USBMonitorWindow(UnservedDevices& unserved) : unserved_(unserved) {}
  ~USBMonitorWindow() override;

  bool RegisterNotifications();
  void UnregisterNotifications();
  void EnumeratePresent();

 protected:
  bool HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                     os::LResult& result) override;

 private:
  os::LResult OnDeviceChange(os::WParam eventType, os::LParam data);
  void OnWindowTimer(std::uintptr_t timerId);
  void OnPostpone(PostponedEvent* record);

  // Takes the events in turn: one that comes while another is handled
  // waits until that one has been told to every window.
  void Deliver(std::unique_ptr<DeviceEvent> event);
  void HandleWaiting();
  uint32_t HandleEvent(DeviceEvent& event);
  uint32_t OnArrival(DeviceEvent& event);
  uint32_t OnRemoval(DeviceEvent& event);
  // Null with the PLX_UNSERVED_* reason in `refusal` (0 when the stop came).
  std::shared_ptr<Session> CreateSession(DeviceEvent& event, DeviceBlock& block, uint32_t& refusal);
  // Lists the device of a refused arrival; kDropped.
  uint32_t Refuse(const DeviceEvent& event, const DeviceBlock& block, uint32_t reason,
                  std::string deviceInstanceId = {});
  // The live session of the USB device that the interface belongs to, if
  // it has one elsewhere than at the port the interface now resolves to.
  bool FindMovedPhone(const std::string& deviceInstanceId, SessionIterator& sessions);
  void RememberPhone(const std::string& deviceInstanceId, const Session& session);
  void ForgetPhone(const Session& session);

  UnservedDevices& unserved_;
  os::NotificationHandle registrations_[kRegistrationSlots] = {};
  // Postponed events by timer ID; they belong to their timers, and those
  // still pending when the window goes are freed with it.
  std::map<std::uintptr_t, std::unique_ptr<PostponedEvent>> pending_;
  // A send to another window lets the system's next report in before the
  // send returns; that report waits here instead of overtaking the event
  // being told.
  std::deque<std::unique_ptr<DeviceEvent>> waiting_;
  bool handling_ = false;
  // The session of each USB device (by its instance ID) whose removal has
  // not come yet. A phone with a serial number keeps its instance ID and
  // its interface paths on every port: when it moves while the arrivals of
  // its first port still wait here, those arrivals find it at the new port,
  // and must join the session they belong to (whose removals come next)
  // instead of giving the phone a second ID beside the first.
  struct PhoneSession {
    uint16_t deviceId;
    uint32_t stamp;
  };
  std::map<std::string, PhoneSession> phones_;
};

}  // namespace plx
