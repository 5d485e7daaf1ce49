#pragma once

#include <cstdint>
#include <string>

#include "plx/plx_core.h"

namespace plx {

constexpr uint32_t kEventArrival = PLX_EVENT_ARRIVAL;  // DBT_DEVICEARRIVAL
constexpr uint32_t kEventRemoval = PLX_EVENT_REMOVAL;  // DBT_DEVICEREMOVECOMPLETE

// One interface arrival or removal, as the USB device monitor saw it.
struct DeviceEvent {
  uint32_t firstWord = 0;
  uint16_t deviceId = PLX_NO_DEVICE_ID;
  uint32_t tick = 0;       // the tick count when the event was taken
  std::string devicePath;  // lower case
  uint32_t eventType = 0;  // kEventArrival or kEventRemoval
  PlxGuid interfaceClass = {};
  std::string deviceKey;  // the phone's topology ID
};

// A delayed interface event; made by an interface, freed by the "usb" window.
struct PostponedEvent {
  uint16_t deviceId = PLX_NO_DEVICE_ID;
  uint32_t value = 0;
  uint32_t key = 0;  // tick count when started; names the timer
  uint32_t event = 0;
  uint32_t delay = 0;  // milliseconds
};

}  // namespace plx
