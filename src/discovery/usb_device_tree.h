// Walks of the device tree: which device owns an interface path, which hub
// it hangs below, the present interfaces of a class, registry properties.
// Stateless; the calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/usb_results.h"
#include "os/device_stack.h"

namespace plx {

class UsbDeviceTree {
 public:
  static Result ValidateInterfacePath(const std::string& path);
  static Result GetInstanceId(const std::string& path, std::string& instanceId);
  // The instance ID of the node that sits on the hub port (the composite
  // device above a function's node, or the function's own node).
  static Result GetUsbDeviceInstanceId(const std::string& path, std::string& instanceId);
  // The driver key (CM_DRP_DRIVER) of that node: what the hub names the
  // device on each port by. Failures are logged.
  static Result GetUsbDeviceDriverKey(const std::string& path, std::string& driverKey);
  static Result GetParentHubPath(const std::string& path, std::string& hubPath);
  // 0 when the instance has a present interface of the class, 5 when not.
  static Result HasDeviceInterface(const std::string& instanceId, const os::Guid* interfaceClass);
  // Valid paths of the present interfaces of the class, in the system's order.
  static std::vector<std::string> EnumerateInterfaces(const os::Guid& interfaceClass);
  // -1 for a mass-storage path; else the hexadecimal number of the path's
  // "&mi_" part, 0 when it has none.
  static int32_t GetInterfaceNumber(const std::string& path);
  static bool FindDeviceInterfacePath(const std::string& path, const os::Guid* interfaceClass,
                                      std::string& found);
  static uint32_t GetDeviceProperty(const std::string& path, uint32_t property, std::string& text);
  static uint32_t GetDevNodeProperty(const std::string& instanceId, uint32_t property,
                                     std::string& text);

  // "\\?\" + instance ID with '#' for '\' + "#{hub class}".
  static std::string HubPathOf(const std::string& hubInstanceId);
};

}  // namespace plx
