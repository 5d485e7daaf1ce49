#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/hub_location.h"
#include "interface/c_interface.h"
#include "os/device_stack.h"
#include "plx/plx_core.h"
#include "session/device_event.h"

namespace plx {

// I/O control of the maker's switch driver: one byte of mode in, the same
// byte out (device type 0x8000, function 0x80A, buffered, any access).
constexpr uint32_t kIoctlSwitchDriverMode = 0x80002028;

// Interface class of the switch driver's device interfaces,
// {8DA8AE77-D0ED-4673-8778-0C9DA9F967ED}.
constexpr os::Guid kSwitchDriverInterfaceClass = {
    0x8DA8AE77, 0xD0ED, 0x4673, {0x87, 0x78, 0x0C, 0x9D, 0xA9, 0xF9, 0x67, 0xED}};

constexpr uint32_t kNoInterfaceNumber = 0xFFFFFFFF;
constexpr uint32_t kDefaultDelayMs = 2000;

// Offsets in the standard 9-byte USB interface descriptor.
constexpr size_t kInterfaceDescriptorNumber = 2;  // bInterfaceNumber
constexpr size_t kInterfaceDescriptorString = 8;  // iInterface

struct SwitchRequest;  // the switch driver's request record

// What every USB device interface of a phone shares: the binding to its USB
// interface descriptor, the interface type from the settings, the mode
// switch through the switch driver and delay timers.
class CUSBInterface : public CInterface {
 public:
  CUSBInterface() = default;
  ~CUSBInterface() override;

  // `descriptor` is the 9-byte interface descriptor inside the session's
  // configuration descriptor, which outlives this object. `location` is
  // where the session's phone hangs: the interface string is read there.
  virtual void Attach(const uint8_t* descriptor, const DeviceEvent* event,
                      const std::string& pidText, const HubLocation& location);
  virtual uint32_t SwitchMode(uint32_t mode);
  // Called back on the "usb" thread with the timer lock held.
  virtual void OnDelayTimer(uint32_t event, uint32_t value) {}

  void StartDelayTimer(uint32_t event, uint32_t value);
  // The same after `delayMs` (more than 0) in place of the event's setting.
  void StartDelayTimer(uint32_t event, uint32_t value, uint32_t delayMs);
  void DispatchDelayTimer(const PostponedEvent* event);

  // bInterfaceNumber, or kNoInterfaceNumber before Attach.
  uint32_t GetInterfaceNumber() const;
  const std::string& GetInterfaceString() const { return interfaceString_; }
  const std::string& GetPidText() const { return m_strPID; }
  const PlxGuid& GetClassGuid() const { return classGuid_; }

 protected:
  void ReadInterfaceString(const HubLocation& location);
  void LookUpInterfaceType();
  uint32_t DelayFor(uint32_t event);
  uint32_t RunSwitchRequest(os::DeviceHandle device, std::unique_ptr<SwitchRequest> request,
                            uint32_t mode);

  const uint8_t* descriptor_ = nullptr;  // not owned; null until Attach
  std::string interfaceString_;          // iInterface text; empty when none
  std::string m_strPID;                  // "pid_%04x", the key of per-phone settings
  PlxGuid classGuid_ = {};

 private:
  std::recursive_mutex timerLock_;          // guards pendingTimerKeys_; OnDelayTimer may re-enter
  std::vector<uint32_t> pendingTimerKeys_;  // started and not yet dispatched, oldest first
};

}  // namespace plx
