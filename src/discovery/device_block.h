#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "discovery/hub_location.h"

namespace plx {

constexpr uint32_t kConfigDescriptorCapacity = 512;
constexpr uint32_t kDeviceDescriptorLength = 18;

// The descriptors read from the hub for a new phone.
struct DeviceBlock {
  // Only the first configLength bytes were read from the phone; the rest is
  // zero fill and means nothing.
  uint8_t configDescriptor[kConfigDescriptorCapacity] = {};
  uint8_t deviceDescriptor[kDeviceDescriptorLength] = {};
  HubLocation hubLocation;
  uint32_t configLength = 0;  // bytes of configDescriptor read; 0 until set

  // The configuration bytes that were read, for FindDescriptor.
  std::span<const uint8_t> Configuration() const {
    return {configDescriptor, std::min(configLength, kConfigDescriptorCapacity)};
  }
};

}  // namespace plx
