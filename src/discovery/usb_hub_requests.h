// The hub driver's I/O controls that find a device's port: the hub's port
// count and the port whose device has a given driver key. Each call opens
// and closes its own hub handle.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/hub_location.h"
#include "discovery/usb_results.h"

namespace plx {

class UsbHubRequests {
 public:
  static Result GetConnectionIndex(const std::string& path, const std::string& hubPath,
                                   int32_t& port);
  static Result GetHubLocation(const std::string& path, HubLocation& location);
  static int32_t GetHubPortCount(const std::string& hubPath);
};

}  // namespace plx
