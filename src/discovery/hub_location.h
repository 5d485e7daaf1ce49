#pragma once

#include <cstdint>
#include <string>

namespace plx {

// Where a USB device hangs: the hub's device-interface path (lower case) and
// the hub's 1-based connection index of the device.
struct HubLocation {
  std::string hubPath;
  int32_t port = -1;  // -1 until found
};

}  // namespace plx
