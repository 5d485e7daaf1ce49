#include "discovery/usb_device_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "discovery/device_id_mgr.h"
#include "discovery/usb_wire.h"

namespace plx {
namespace {

using usb_wire::EqualsNoCase;
using usb_wire::PutLe32;
using usb_wire::ToLower;
using usb_wire::ZeroedBuffer;

constexpr char kLogTag[] = "usb_utility";

constexpr size_t kMinPathLength = 17;
constexpr size_t kMaxPathLength = 512;
constexpr uint32_t kMaxInstanceIdLength = 512;  // characters read for a parent's instance ID
constexpr char kPathPrefix[] = "\\\\?\\";
constexpr size_t kPathPrefixLength = 4;
constexpr char kHubClassSuffix[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr uint32_t kPresentInterfaces = os::kDigcfPresent | os::kDigcfDeviceInterface;

// A function's part of its device path: "&mi_" and two hexadecimal digits.
constexpr char kInterfacePart[] = "&mi_";
constexpr size_t kInterfacePartDigits = 2;
constexpr int kHexadecimal = 16;

constexpr const char* kAcceptedWords[] = {"pid", "root",    "disk", "usbstor", "pci",
                                          "sw",  "hdaudio", "acpi", "bth"};

// A set of present device interfaces, destroyed when it goes out of scope.
class InterfaceSet {
 public:
  InterfaceSet(const os::Guid& interfaceClass, const char* enumerator)
      : interfaceClass_(interfaceClass),
        set_(os::Devices().GetClassDevs(&interfaceClass, enumerator, 0, kPresentInterfaces)) {}
  ~InterfaceSet() {
    if (set_ != nullptr) os::Devices().DestroyDeviceInfoList(set_);
  }
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;

  explicit operator bool() const { return set_ != nullptr; }

  bool Member(uint32_t index, os::DeviceInterfaceData* data) {
    return os::Devices().EnumDeviceInterfaces(set_, interfaceClass_, index, data);
  }

  // The detail's size; false when the query fails other than by asking for
  // a buffer.
  bool DetailSize(const os::DeviceInterfaceData& data, uint32_t* required) {
    *required = 0;
    if (os::Devices().GetDeviceInterfaceDetail(set_, data, nullptr, 0, required)) return true;
    return os::LastError() == os::kErrorInsufficientBuffer;
  }

  // The member's device path, read with a zeroed detail buffer of `size`
  // bytes; false when the buffer cannot be had or the read fails.
  bool DevicePath(const os::DeviceInterfaceData& data, uint32_t size, std::string* path) {
    if (size <= os::kInterfaceDetailPathOffset) return false;
    std::unique_ptr<uint8_t[]> detail = ZeroedBuffer(size);
    if (!detail) return false;
    PutLe32(detail.get(), os::kInterfaceDetailCbSize);
    if (!os::Devices().GetDeviceInterfaceDetail(set_, data, detail.get(), size, nullptr)) {
      return false;
    }
    const char* text = reinterpret_cast<const char*>(detail.get()) + os::kInterfaceDetailPathOffset;
    path->assign(text, strnlen(text, size - os::kInterfaceDetailPathOffset));
    return true;
  }

 private:
  os::Guid interfaceClass_;
  os::DeviceInfoSet set_;
};

bool ReadNodeInstanceId(os::DevInst node, std::string& instanceId) {
  char buffer[kMaxInstanceIdLength + 1] = {};
  if (os::Devices().GetDeviceId(node, buffer, kMaxInstanceIdLength, 0) != os::kCrSuccess) {
    return false;
  }
  instanceId = ToLower(buffer);
  return true;
}

// The size query of a registry property: it may answer success or
// CR_BUFFER_SMALL.
os::ConfigRet PropertySize(os::DevInst node, uint32_t property, uint32_t* size) {
  *size = 0;
  const os::ConfigRet answer =
      os::Devices().GetNodeRegistryProperty(node, property, nullptr, nullptr, size, 0);
  return answer == os::kCrBufferSmall ? os::kCrSuccess : answer;
}

// Reads the property as text; a multi-string reads as its first string.
os::ConfigRet PropertyText(os::DevInst node, uint32_t property, uint32_t size, std::string& text) {
  std::string buffer(std::max<uint32_t>(size, 1), '\0');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const os::ConfigRet answer =
      os::Devices().GetNodeRegistryProperty(node, property, nullptr, buffer.data(), &length, 0);
  if (answer != os::kCrSuccess) return answer;
  text.assign(buffer.c_str(), strnlen(buffer.c_str(), std::min<size_t>(length, buffer.size())));
  return os::kCrSuccess;
}

bool ReadNodeProperty(os::DevInst node, uint32_t property, std::string& text) {
  uint32_t size = 0;
  if (PropertySize(node, property, &size) != os::kCrSuccess) return false;
  return PropertyText(node, property, size, text) == os::kCrSuccess;
}

bool LocateNode(const std::string& instanceId, os::DevInst* node, os::ConfigRet* answer) {
  *answer = os::Devices().LocateDevNode(node, instanceId.c_str(), os::kCmLocateDevnodeNormal);
  return *answer == os::kCrSuccess;
}

// One step up the tree: the parent's node, lower-case instance ID and
// service name.
struct ParentNode {
  os::DevInst node = 0;
  std::string instanceId;
  std::string service;
};

bool ReadParent(os::DevInst child, ParentNode& parent) {
  if (os::Devices().GetParentNode(&parent.node, child, 0) != os::kCrSuccess) return false;
  if (!ReadNodeInstanceId(parent.node, parent.instanceId)) return false;
  if (!ReadNodeProperty(parent.node, os::kCmDrpService, parent.service)) return false;
  // Hub services come in both cases ("usbhub", "USBHUB3").
  parent.service = ToLower(parent.service);
  return true;
}

// A hub that the device-ID manager holds is present with its hub interface;
// only a node it does not know costs an interface query of the system.
bool IsHubNode(const ParentNode& parent) {
  if (Supervisor::Instance().GetDeviceIDMgr().IsKnownHub(
          UsbDeviceTree::HubPathOf(parent.instanceId))) {
    return true;
  }
  return UsbDeviceTree::HasDeviceInterface(parent.instanceId, &os::kUsbHubInterfaceClass) == kUsbOk;
}

}  // namespace

Result UsbDeviceTree::ValidateInterfacePath(const std::string& path) {
  if (path.size() >= kMinPathLength && path.size() <= kMaxPathLength) {
    const std::string lower = ToLower(path);
    for (const char* word : kAcceptedWords) {
      if (lower.find(word) != std::string::npos) return kUsbOk;
    }
  }
  PLX_LOG_ERROR(kNoDeviceId, "Invalid dbcc_name = (%s)", path.c_str());
  return kUsbInvalidPath;
}

Result UsbDeviceTree::GetInstanceId(const std::string& path, std::string& instanceId) {
  instanceId.clear();
  if (ValidateInterfacePath(path) != kUsbOk) return kUsbInvalidPath;
  const size_t end = path.find("#{", kPathPrefixLength);
  if (end == std::string::npos) return kUsbOk;
  instanceId = path.substr(kPathPrefixLength, end - kPathPrefixLength);
  std::replace(instanceId.begin(), instanceId.end(), '#', '\\');
  return kUsbOk;
}

Result UsbDeviceTree::GetUsbDeviceInstanceId(const std::string& path, std::string& instanceId) {
  if (ValidateInterfacePath(path) != kUsbOk) return kUsbInvalidPath;
  std::string candidate;
  if (GetInstanceId(ToLower(path), candidate) != kUsbOk) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get instance id. dbcc_name = (%s)", path.c_str());
    return kUsbInvalidPath;
  }
  os::DevInst node = 0;
  os::ConfigRet answer = 0;
  if (!LocateNode(candidate, &node, &answer)) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to locate given device node. Error = (%d)", answer);
    return kUsbFailed;
  }
  for (;;) {
    ParentNode parent;
    if (!ReadParent(node, parent)) return kUsbFailed;
    if (parent.service.find("hub") != std::string::npos && IsHubNode(parent)) {
      instanceId = candidate;
      return kUsbOk;
    }
    candidate = parent.instanceId;
    node = parent.node;
  }
}

Result UsbDeviceTree::GetUsbDeviceDriverKey(const std::string& path, std::string& driverKey) {
  std::string instanceId;
  if (GetUsbDeviceInstanceId(path, instanceId) != kUsbOk) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get parent instance id, dbcc_name = (%s)", path.c_str());
    return kUsbInvalidPath;
  }
  os::DevInst node = 0;
  os::ConfigRet answer = 0;
  if (!LocateNode(instanceId, &node, &answer)) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to locate device node, dbcc_name = (%s), error = (%d)",
                  path.c_str(), answer);
    return kUsbFailed;
  }
  uint32_t size = 0;
  answer = PropertySize(node, os::kCmDrpDriver, &size);
  if (answer != os::kCrSuccess) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get driver key length, error = (%d)", answer);
    return kUsbFailed;
  }
  answer = PropertyText(node, os::kCmDrpDriver, size, driverKey);
  if (answer != os::kCrSuccess) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get driver key, error = (%d)", answer);
    return kUsbFailed;
  }
  return kUsbOk;
}

Result UsbDeviceTree::GetParentHubPath(const std::string& path, std::string& hubPath) {
  hubPath.clear();
  if (ValidateInterfacePath(path) != kUsbOk) return kUsbInvalidPath;
  std::string instanceId;
  if (GetInstanceId(path, instanceId) != kUsbOk) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get device instance id, dbcc_name = (%s)", path.c_str());
    return kUsbInvalidPath;
  }
  os::DevInst node = 0;
  os::ConfigRet answer = 0;
  if (!LocateNode(instanceId, &node, &answer)) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to locate given device node. Error = (%d)", answer);
    return kUsbFailed;
  }
  for (;;) {
    ParentNode parent;
    if (!ReadParent(node, parent)) {
      PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to get parent hub symbolic name");
      return kUsbFailed;
    }
    const bool named = parent.instanceId.find("hub") != std::string::npos ||
                       parent.service.find("hub") != std::string::npos;
    if (named && IsHubNode(parent)) {
      hubPath = HubPathOf(parent.instanceId);
      return kUsbOk;
    }
    node = parent.node;
  }
}

Result UsbDeviceTree::HasDeviceInterface(const std::string& instanceId,
                                         const os::Guid* interfaceClass) {
  if (instanceId.empty() || interfaceClass == nullptr) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid Parameter passed");
    return kUsbInvalidPath;
  }
  uint32_t error = 0;
  Result result = kUsbFailed;
  InterfaceSet set(*interfaceClass, instanceId.c_str());
  os::DeviceInterfaceData data;
  if (!set) {
    error = os::LastError();
  } else if (set.Member(0, &data)) {
    result = kUsbOk;
  } else {
    error = os::LastError();
  }
  if (error != 0 && error != os::kErrorNoMoreItems) {
    PLX_LOG_INFO(kNoDeviceId, "SetupDiGetClassdevs failed , error = (%d)", error);
  }
  return result;
}

std::vector<std::string> UsbDeviceTree::EnumerateInterfaces(const os::Guid& interfaceClass) {
  std::vector<std::string> paths;
  {
    InterfaceSet set(interfaceClass, nullptr);
    if (!set) return paths;
    os::DeviceInterfaceData data;
    for (uint32_t index = 0; set.Member(index, &data); ++index) {
      uint32_t size = 0;
      std::string path;
      if (!set.DetailSize(data, &size) || !set.DevicePath(data, size, &path)) break;
      if (ValidateInterfacePath(path) == kUsbOk) paths.push_back(path);
    }
  }
  os::SetLastError(0);
  return paths;
}

int32_t UsbDeviceTree::GetInterfaceNumber(const std::string& path) {
  if (path.find(std::string(kPathPrefix) + "usbstor") != std::string::npos) return -1;
  const std::string lower = ToLower(path);
  const size_t at = lower.find(kInterfacePart);
  if (at == std::string::npos) return 0;
  const std::string digits = lower.substr(at + std::strlen(kInterfacePart), kInterfacePartDigits);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return 0;
  }
  return static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, kHexadecimal));
}

bool UsbDeviceTree::FindDeviceInterfacePath(const std::string& path, const os::Guid* interfaceClass,
                                            std::string& found) {
  std::string deviceId;
  if (interfaceClass == nullptr || GetUsbDeviceInstanceId(path, deviceId) != kUsbOk) return false;
  InterfaceSet set(*interfaceClass, nullptr);
  if (!set) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "SetupDiGetClassDevs failed");
    return false;
  }
  os::DeviceInterfaceData data;
  for (uint32_t index = 0;; ++index) {
    if (!set.Member(index, &data)) {
      const uint32_t error = os::LastError();
      if (error != os::kErrorNoMoreItems) {
        PLX_LOG_ERROR_LAST(kNoDeviceId, "SetupDiEnumDeviceInterfaces failed. Error = (%d)", error);
      }
      return false;
    }
    uint32_t size = 0;
    if (!set.DetailSize(data, &size)) {
      PLX_LOG_ERROR_LAST(kNoDeviceId, "SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    std::string member;
    std::string memberId;
    if (!set.DevicePath(data, size, &member)) continue;
    if (GetInstanceId(member, memberId) == kUsbOk && EqualsNoCase(memberId, deviceId)) {
      found = member;
      return true;
    }
  }
}

uint32_t UsbDeviceTree::GetDeviceProperty(const std::string& path, uint32_t property,
                                          std::string& text) {
  std::string instanceId;
  if (GetInstanceId(path, instanceId) != kUsbOk) return kUsbInvalidPath;
  return GetDevNodeProperty(instanceId, property, text);
}

uint32_t UsbDeviceTree::GetDevNodeProperty(const std::string& instanceId, uint32_t property,
                                           std::string& text) {
  text.clear();
  os::DevInst node = 0;
  os::ConfigRet answer = 0;
  if (!LocateNode(instanceId, &node, &answer) || !ReadNodeProperty(node, property, text)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to locate (%s)", instanceId.c_str());
    return kPropertyFailed;
  }
  return kPropertyRead;
}

std::string UsbDeviceTree::HubPathOf(const std::string& hubInstanceId) {
  std::string path = kPathPrefix + hubInstanceId;
  std::replace(path.begin() + kPathPrefixLength, path.end(), '\\', '#');
  return path + kHubClassSuffix;
}

}  // namespace plx
