#pragma once

#include <cstdint>

#include "discovery/hub_location.h"
#include "plx/plx_core.h"

namespace plx {

// The host operations that only a USB session answers: the mode switch, the
// device-information record, the networking interface's types and where the
// phone is attached. Each handles a null record.
class UsbSessionOperations {
 public:
  virtual uint32_t SwitchModeAll(uint32_t mode) = 0;
  virtual uint32_t GetDeviceInfo(DeviceInfo* record) = 0;
  virtual uint32_t GetNetworkTypes(InterfaceTypeList* record) = 0;
  // The hub and port the phone hangs on, as found at its first interface.
  virtual HubLocation GetHubLocation() const = 0;

 protected:
  ~UsbSessionOperations() = default;
};

}  // namespace plx
