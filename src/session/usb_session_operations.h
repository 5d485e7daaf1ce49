#pragma once

#include <cstdint>

#include "plx/plx_core.h"

namespace plx {

// The host operations that only a USB session answers: the mode switch, the
// device-information record and the networking interface's types. Each
// handles a null record.
class UsbSessionOperations {
 public:
  virtual uint32_t SwitchModeAll(uint32_t mode) = 0;
  virtual uint32_t GetDeviceInfo(DeviceInfo* record) = 0;
  virtual uint32_t GetNetworkTypes(InterfaceTypeList* record) = 0;

 protected:
  ~UsbSessionOperations() = default;
};

}  // namespace plx
