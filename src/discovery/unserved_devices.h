// The devices present that got no session, each with why: an operator must
// tell a phone the library refused from an empty port. Written by the "usb"
// thread as arrivals are refused and interfaces leave; read by host threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/hub_location.h"

namespace plx {

class UnservedDevices {
 public:
  struct Device {
    std::string key;  // the USB device's instance ID, or the interface's own
    std::string tid;
    HubLocation hub;  // port -1 when not found
    std::vector<std::string> paths;
    uint32_t reason = 0;  // PLX_UNSERVED_*
    uint16_t vendorId = 0;
    uint16_t productId = 0;
  };

  // An arrival of `path` was refused: the device `key` is listed with the
  // reason of its latest refusal. True when the device is new to the list.
  bool Refused(const std::string& key, const std::string& path, Device details);
  // The device got a session: it is no longer listed.
  void Served(const std::string& key);
  // An interface left; a device whose last listed interface left goes.
  void Left(const std::string& path);
  std::vector<Device> Snapshot() const;

 private:
  mutable std::mutex lock_;  // guards devices_
  std::vector<Device> devices_;
};

}  // namespace plx
