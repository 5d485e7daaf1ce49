// Stateless questions about the device tree and the USB hubs: which device
// owns an interface path, which hub port it hangs on, its descriptors as the
// hub reads them, its registry properties. Every call opens and closes its
// own handles, so calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "discovery/device_block.h"
#include "discovery/hub_location.h"
#include "os/device_stack.h"

namespace plx {

// Result codes of the topology queries.
constexpr Result kUsbOk = 0;
constexpr Result kUsbNoMemory = 1;         // no memory for a request buffer
constexpr Result kUsbUnsupportedKind = 3;  // FindDescriptor: unknown descriptor kind
constexpr Result kUsbFailed = 5;           // a system call failed or nothing matched
constexpr Result kUsbInvalidPath = 6;      // path not valid or a prerequisite lookup failed

// GetDeviceProperty / GetDevNodeProperty outcomes (kUsbInvalidPath as well).
constexpr uint32_t kPropertyFailed = 0;
constexpr uint32_t kPropertyRead = 1;

// FindDescriptor kinds and the interface number that asks for mass storage.
constexpr int32_t kFindEndpoint = 4;
constexpr int32_t kFindInterface = 5;
constexpr int32_t kFindMassStorage = -1;

// The ADB driver's get-device-descriptor request.
constexpr uint32_t kIoctlAdbGetDeviceDescriptor = 0x220028;

class UsbUtility {
 public:
  static Result ValidateInterfacePath(const std::string& path);
  static Result GetInstanceId(const std::string& path, std::string& instanceId);
  // The instance ID of the node that sits on the hub port (the composite
  // device above a function's node, or the function's own node).
  static Result GetUsbDeviceInstanceId(const std::string& path, std::string& instanceId);
  static Result GetParentHubPath(const std::string& path, std::string& hubPath);
  static Result GetConnectionIndex(const std::string& path, const std::string& hubPath,
                                   int32_t& port);
  static Result GetHubLocation(const std::string& path, HubLocation& location);
  // 0 when the instance has a present interface of the class, 5 when not.
  static Result HasDeviceInterface(const std::string& instanceId, const os::Guid* interfaceClass);
  // Valid paths of the present interfaces of the class, in the system's order.
  static std::vector<std::string> EnumerateInterfaces(const os::Guid& interfaceClass);

  static Result ReadDeviceBlock(const std::string& path, DeviceBlock& block);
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
  // -1 for a mass-storage path; else the hexadecimal number of the path's
  // "&mi_" part, 0 when it has none.
  static int32_t GetInterfaceNumber(const std::string& path);
  static bool FindDeviceInterfacePath(const std::string& path, const os::Guid* interfaceClass,
                                      std::string& found);
  static uint32_t GetDeviceProperty(const std::string& path, uint32_t property, std::string& text);
  static uint32_t GetDevNodeProperty(const std::string& instanceId, uint32_t property,
                                     std::string& text);
  static int32_t GetHubPortCount(const std::string& hubPath);
  static bool ProbeAdbDescriptor(const std::string& path);

  // "\\?\" + instance ID with '#' for '\' + "#{hub class}".
  static std::string HubPathOf(const std::string& hubInstanceId);
};

}  // namespace plx
