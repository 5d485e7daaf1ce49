#include "discovery/usb_hub_requests.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "discovery/usb_device_file.h"
#include "discovery/usb_device_tree.h"
#include "discovery/usb_wire.h"

namespace plx {
namespace {

using usb_wire::EqualsNoCase;
using usb_wire::Le32;
using usb_wire::NarrowUtf16;
using usb_wire::PutLe32;
using usb_wire::ZeroedBuffer;

constexpr char kLogTag[] = "usb_utility";

// Hub request layouts (usbioctl.h).
constexpr uint32_t kNodeInformationSize = 76;
constexpr size_t kPortCountOffset = 6;
constexpr uint32_t kConnectionInformationSize = 35;
constexpr size_t kConnectionStatusOffset = 31;
constexpr uint32_t kDeviceConnected = 1;
constexpr uint32_t kDriverKeyProbeSize = 10;
constexpr uint32_t kDriverKeyExtraSize = 10;
constexpr size_t kDriverKeyLengthOffset = 4;
constexpr size_t kDriverKeyNameOffset = 8;

// The driver key name of the device on `port`, or false (logged).
bool PortDriverKey(UsbDeviceFile& hub, uint32_t port, std::string& name) {
  uint8_t probe[kDriverKeyProbeSize] = {};
  PutLe32(probe, port);
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, probe, sizeof(probe), &returned) ||
      returned < kDriverKeyNameOffset) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME failed");
    return false;
  }
  // The length comes from the driver: size the buffer in 64 bits so that a
  // huge value cannot wrap into a small buffer.
  const uint64_t size = uint64_t{Le32(probe + kDriverKeyLengthOffset)} + kDriverKeyExtraSize;
  std::unique_ptr<uint8_t[]> buffer = size <= UINT32_MAX ? ZeroedBuffer(size) : nullptr;
  if (!buffer) {
    PLX_LOG_ERROR(kNoDeviceId, "Memory error");
    return false;
  }
  PutLe32(buffer.get(), port);
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, buffer.get(),
                   static_cast<uint32_t>(size), &returned)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME failed");
    return false;
  }
  const size_t filled = std::min<uint64_t>(returned, size);
  const size_t units = filled > kDriverKeyNameOffset ? (filled - kDriverKeyNameOffset) / 2 : 0;
  name = NarrowUtf16(buffer.get() + kDriverKeyNameOffset, units);
  return true;
}

bool PortConnected(UsbDeviceFile& hub, uint32_t port) {
  uint8_t info[kConnectionInformationSize] = {};
  PutLe32(info, port);
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionInformation, info, sizeof(info), &returned)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION failed");
    return false;
  }
  return returned >= kConnectionStatusOffset + 4 &&
         Le32(info + kConnectionStatusOffset) == kDeviceConnected;
}

// The hub's downstream port count, or -1 when the request fails (logged).
int32_t PortCount(UsbDeviceFile& hub) {
  uint8_t info[kNodeInformationSize] = {};
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetNodeInformation, info, sizeof(info), &returned) ||
      returned <= kPortCountOffset) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_INFORMATION failed");
    return -1;
  }
  return info[kPortCountOffset];
}

// The port whose device has `driverKey`, or -1.
int32_t MatchPort(UsbDeviceFile& hub, int32_t portCount, const std::string& driverKey) {
  for (int32_t port = 1; port <= portCount; ++port) {
    const auto index = static_cast<uint32_t>(port);
    std::string name;
    if (!PortConnected(hub, index) || !PortDriverKey(hub, index, name)) continue;
    if (EqualsNoCase(name, driverKey)) return port;
  }
  return -1;
}

}  // namespace

Result UsbHubRequests::GetConnectionIndex(const std::string& path, const std::string& hubPath,
                                          int32_t& port) {
  if (UsbDeviceTree::ValidateInterfacePath(hubPath) != kUsbOk) return kUsbInvalidPath;
  port = -1;
  std::string driverKey;
  const Result keyed = UsbDeviceTree::GetUsbDeviceDriverKey(path, driverKey);
  if (keyed != kUsbOk) return keyed;
  UsbDeviceFile hub(hubPath, 0);
  if (!hub) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create hub handle");
    return kUsbFailed;
  }
  const int32_t portCount = PortCount(hub);
  if (portCount < 0) return kUsbFailed;
  if (portCount < 1) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid number of ports: %d from hub: %s", portCount,
                  hubPath.c_str());
    return kUsbFailed;
  }
  port = MatchPort(hub, portCount, driverKey);
  if (port < 1) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to match the driver key names.");
    return kUsbFailed;
  }
  return kUsbOk;
}

Result UsbHubRequests::GetHubLocation(const std::string& path, HubLocation& location) {
  if (UsbDeviceTree::GetParentHubPath(path, location.hubPath) != kUsbOk) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get parent hub");
    return kUsbInvalidPath;
  }
  if (GetConnectionIndex(path, location.hubPath, location.port) != kUsbOk) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get connection index");
    return kUsbInvalidPath;
  }
  if (location.port < 1) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid connection index");
    return kUsbInvalidPath;
  }
  return kUsbOk;
}

int32_t UsbHubRequests::GetHubPortCount(const std::string& hubPath) {
  UsbDeviceFile hub(hubPath, 0);
  if (!hub) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create hub handle");
    return -1;
  }
  return PortCount(hub);
}

}  // namespace plx
