#include "discovery/unserved_devices.h"

#include <algorithm>

namespace plx {

bool UnservedDevices::Refused(const std::string& key, const std::string& path, Device details) {
  std::lock_guard<std::mutex> hold(lock_);
  auto known = std::find_if(devices_.begin(), devices_.end(),
                            [&](const Device& device) { return device.key == key; });
  const bool added = known == devices_.end();
  if (added) {
    details.key = key;
    devices_.push_back(std::move(details));
    known = std::prev(devices_.end());
  } else {
    details.key = key;
    details.paths = std::move(known->paths);
    *known = std::move(details);
  }
  if (std::find(known->paths.begin(), known->paths.end(), path) == known->paths.end()) {
    known->paths.push_back(path);
  }
  return added;
}

void UnservedDevices::Served(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(devices_, [&](const Device& device) { return device.key == key; });
}

void UnservedDevices::Left(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  for (Device& device : devices_) std::erase(device.paths, path);
  std::erase_if(devices_, [](const Device& device) { return device.paths.empty(); });
}

std::vector<UnservedDevices::Device> UnservedDevices::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return devices_;
}

}  // namespace plx
