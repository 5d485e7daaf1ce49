// A device's descriptors and strings as its hub reads them, the walk over a
// configuration descriptor, and the checks made on them. Each call opens and
// closes its own handle.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "discovery/device_block.h"
#include "discovery/hub_location.h"
#include "discovery/usb_results.h"

namespace plx {

// FindDescriptor kinds and the interface number that asks for mass storage.
constexpr int32_t kFindEndpoint = 4;
constexpr int32_t kFindInterface = 5;
constexpr int32_t kFindMassStorage = -1;

// The ADB driver's get-device-descriptor request.
constexpr uint32_t kIoctlAdbGetDeviceDescriptor = 0x220028;

class UsbDescriptors {
 public:
  static Result ReadDeviceBlock(const std::string& path, DeviceBlock& block);
  // ReadDeviceBlock for a block whose hub location is known already (the
  // monitor found it at the arrival): only the descriptors are read.
  static Result ReadDescriptors(DeviceBlock& block);
  static Result GetDeviceDescriptor(const HubLocation& location,
                                    uint8_t (&descriptor)[kDeviceDescriptorLength]);
  // whole: asks for exactly buffer.size() bytes; otherwise for the 9-byte
  // header, which buffer must hold.
  static Result GetConfigDescriptor(const HubLocation& location, std::span<uint8_t> buffer,
                                    bool whole);
  // The string as single-byte text, NUL-terminated in `capacity` bytes.
  static Result GetStringDescriptor(const HubLocation& location, char* text, uint32_t capacity,
                                    uint8_t index);
  // Walks `configuration` (the bytes read, at most 512). `found` is the
  // descriptor within it.
  static Result FindDescriptor(std::span<const uint8_t> configuration, int32_t kind, int32_t number,
                               std::span<const uint8_t>& found);

  static bool IsVendorAccepted(const uint8_t (&deviceDescriptor)[kDeviceDescriptorLength]);
  static bool ProbeAdbDescriptor(const std::string& path);
};

}  // namespace plx
