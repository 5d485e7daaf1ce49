/*
 * Answers questions about USB devices from three sources: the text of an interface path, the
 * device tree, and the hub's own control requests. A path is turned into an instance ID, and the
 * tree is climbed from that node until a hub is found. The port is then the one whose driver key
 * equals that of the device below the hub. With hub path and port known, descriptors are read
 * through the hub, without opening the device itself. Methods report failure by result code, and
 * small owner classes close handles and interface sets on every way out.
 */
#include "discovery/usb_utility.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "discovery/device_id_mgr.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_utility";

constexpr size_t kMinPathLength = 17;
constexpr size_t kMaxPathLength = 512;
constexpr uint32_t kMaxInstanceIdLength = 512;  // characters read for a parent's instance ID
constexpr char kPathPrefix[] = "\\\\?\\";
constexpr size_t kPathPrefixLength = 4;
// Kept in lower case because hub paths built with it are compared with lower-case paths.
constexpr char kHubClassSuffix[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr uint32_t kPresentInterfaces = os::kDigcfPresent | os::kDigcfDeviceInterface;
constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;

// Hub request layouts (usbioctl.h).
constexpr uint32_t kNodeInformationSize = 76;
constexpr size_t kPortCountOffset = 6;
constexpr uint32_t kConnectionInformationSize = 35;
// The status is the last field: its four bytes at 31 to 34 end exactly at the structure's 35
// bytes.
constexpr size_t kConnectionStatusOffset = 31;
constexpr uint32_t kDeviceConnected = 1;
constexpr size_t kDeviceDescriptorOffset = 4;
constexpr uint32_t kDriverKeyProbeSize = 10;
constexpr uint32_t kDriverKeyExtraSize = 10;
constexpr size_t kDriverKeyLengthOffset = 4;
constexpr size_t kDriverKeyNameOffset = 8;
constexpr uint32_t kDescriptorRequestHeader = 12;
constexpr size_t kRequestValueOffset = 6;
constexpr size_t kRequestIndexOffset = 8;
constexpr size_t kRequestLengthOffset = 10;
constexpr uint32_t kConfigHeaderLength = 9;
constexpr uint16_t kConfigDescriptorValue = 0x0200;
constexpr uint16_t kStringDescriptorValue = 0x0300;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr uint32_t kStringRequestSize = 271;
// 271 less the 12-byte header leaves 259 bytes for the string descriptor.
constexpr uint32_t kStringDescriptorRoom = kStringRequestSize - kDescriptorRequestHeader;
constexpr size_t kStringHeaderLength = 2;

// USB descriptor types and fields.
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr size_t kNumberOffset = 2;  // bInterfaceNumber / bEndpointAddress
constexpr size_t kClassOffset = 5;   // bInterfaceClass
constexpr uint8_t kMassStorageClass = 8;
// Shorter descriptors of these types are malformed: their fields would be
// read from the next descriptor's bytes.
constexpr size_t kInterfaceDescriptorLength = 9;
constexpr size_t kEndpointDescriptorLength = 7;
// A function's part of its device path: "&mi_" and two hexadecimal digits.
constexpr char kInterfacePart[] = "&mi_";
constexpr size_t kInterfacePartDigits = 2;
constexpr int kHexadecimal = 16;
constexpr size_t kVendorIdOffset = 8;

// A path is accepted if any of these occurs anywhere in it, so they must be in lower case like the
// text they are searched in.
constexpr const char* kAcceptedWords[] = {"pid", "root",    "disk", "usbstor", "pci",
                                          "sw",  "hdaudio", "acpi", "bth"};

// Device paths, instance IDs, services and driver keys are ASCII (what the
// single-byte conversion cannot show is "?"): only A to Z change, whatever
// locale the host has set, and without a library call per character.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

// Texts of different length are unequal, because both ends are given to the comparison.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Built byte by byte, since fields in these packed buffers may lie at odd addresses. The bytes
// 0x34 0x12 read as 0x1234.
uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// UTF-16LE to single-byte text, up to the first NUL or `units` code units.
// The library's single-byte code page keeps ASCII and shows every other
// character (a surrogate pair counting as one) as '?', the way the system's
// conversion marks what the code page cannot represent.
std::string NarrowUtf16(const uint8_t* bytes, size_t units) {
  // The caller must make sure that 2 * `units` bytes can be read.
  std::string text;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t unit = Le16(bytes + 2 * i);
    if (unit == 0) break;
    const bool highSurrogate = unit >= 0xD800 && unit <= 0xDBFF;
    // The second half of a pair is skipped only if it really is one; a lone surrogate becomes a
    // '?' of its own and the next unit is read normally.
    if (highSurrogate && i + 1 < units) {
      const uint16_t next = Le16(bytes + 2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;
    }
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

// A zeroed request buffer; empty when there is no memory for it.
std::unique_ptr<uint8_t[]> ZeroedBuffer(size_t size) {
  // The empty parentheses are what zeroes the array; without them its bytes would be undefined.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

// A device file opened for read and write, closed when it goes out of scope.
class DeviceFile {
 public:
  // A failed open leaves a null handle, so callers test the object before making a request.
  DeviceFile(const std::string& path, uint32_t flags)
      : handle_(os::Devices().OpenDevice(path.c_str(), kReadWrite, kShareReadWrite,
                                         os::kOpenExisting, flags)) {}
  ~DeviceFile() {
    if (handle_ != nullptr) os::Devices().CloseDevice(handle_);
  }
  // A copy would close the same handle a second time.
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }

  // A buffered request: `buffer` is both input and output.
  bool Request(uint32_t code, uint8_t* buffer, uint32_t size, uint32_t* returned) {
    *returned = 0;
    return os::Devices().IoControl(handle_, code, buffer, size, buffer, size, returned, nullptr);
  }

  bool RequestOut(uint32_t code, uint8_t* out, uint32_t size, uint32_t* returned) {
    *returned = 0;
    return os::Devices().IoControl(handle_, code, nullptr, 0, out, size, returned, nullptr);
  }

 private:
  os::DeviceHandle handle_;
};

// A set of present device interfaces, destroyed when it goes out of scope.
class InterfaceSet {
 public:
  // `enumerator` narrows the set to one device's instance ID; null takes in every present
  // interface of the class.
  InterfaceSet(const os::Guid& interfaceClass, const char* enumerator)
      : interfaceClass_(interfaceClass),
        set_(os::Devices().GetClassDevs(&interfaceClass, enumerator, 0, kPresentInterfaces)) {}
  ~InterfaceSet() {
    if (set_ != nullptr) os::Devices().DestroyDeviceInfoList(set_);
  }
  // A copy would destroy the same set twice.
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
    // With no buffer the query normally fails with "insufficient buffer" and still reports the
    // size, so that error counts as success.
    if (os::Devices().GetDeviceInterfaceDetail(set_, data, nullptr, 0, required)) return true;
    return os::LastError() == os::kErrorInsufficientBuffer;
  }

  // The member's device path, read with a zeroed detail buffer of `size`
  // bytes; false when the buffer cannot be had or the read fails.
  bool DevicePath(const os::DeviceInterfaceData& data, uint32_t size, std::string* path) {
    // A buffer that ends at or before the path's offset has no room for even one character.
    if (size <= os::kInterfaceDetailPathOffset) return false;
    std::unique_ptr<uint8_t[]> detail = ZeroedBuffer(size);
    if (!detail) return false;
    // The system expects the size of the fixed structure here, not that of the whole buffer, and
    // refuses the call otherwise.
    PutLe32(detail.get(), os::kInterfaceDetailCbSize);
    if (!os::Devices().GetDeviceInterfaceDetail(set_, data, detail.get(), size, nullptr)) {
      return false;
    }
    const char* text = reinterpret_cast<const char*>(detail.get()) + os::kInterfaceDetailPathOffset;
    // The search for the NUL stops at the end of the buffer.
    path->assign(text, strnlen(text, size - os::kInterfaceDetailPathOffset));
    return true;
  }

 private:
  os::Guid interfaceClass_;
  os::DeviceInfoSet set_;
};

bool ReadNodeInstanceId(os::DevInst node, std::string& instanceId) {
  // One byte more than the call is told about, and zeroed, so the ID is terminated whatever its
  // length.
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
  // At least one byte, so that a property of size 0 still gets a real buffer.
  std::string buffer(std::max<uint32_t>(size, 1), '\0');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const os::ConfigRet answer =
      os::Devices().GetNodeRegistryProperty(node, property, nullptr, buffer.data(), &length, 0);
  if (answer != os::kCrSuccess) return answer;
  // `length` now holds what the system reported. The text ends at the first NUL, at that length or
  // at the buffer's end, whichever comes first.
  text.assign(buffer.c_str(), strnlen(buffer.c_str(), std::min<size_t>(length, buffer.size())));
  return os::kCrSuccess;
}

// The size is asked for first and the text read second. If the property grows in between, the
// second call fails and so does this one.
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
  // The top of the tree has no parent, so this failure is what ends the open loops in
  // GetUsbDeviceInstanceId and GetParentHubPath. A parent whose ID or service cannot be read ends
  // them as well.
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
          UsbUtility::HubPathOf(parent.instanceId))) {
    return true;
  }
  return UsbUtility::HasDeviceInterface(parent.instanceId, &os::kUsbHubInterfaceClass) == kUsbOk;
}

// The driver key name of the device on `port`, or false (logged).
bool PortDriverKey(DeviceFile& hub, uint32_t port, std::string& name) {
  // The name is asked for twice: this small request yields only its length, and a second one with
  // a buffer of the right size yields the text.
  uint8_t probe[kDriverKeyProbeSize] = {};
  PutLe32(probe, port);
  uint32_t returned = 0;
  // Fewer than eight bytes would mean that the length field at offset 4 was not completely filled
  // in.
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
  // The second request uses a new buffer, so the port has to be written again.
  PutLe32(buffer.get(), port);
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, buffer.get(),
                   static_cast<uint32_t>(size), &returned)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME failed");
    return false;
  }
  const size_t filled = std::min<uint64_t>(returned, size);
  // Only what was really returned is read: 48 bytes less the 8 before the name are 40, or 20
  // UTF-16 units.
  const size_t units = filled > kDriverKeyNameOffset ? (filled - kDriverKeyNameOffset) / 2 : 0;
  name = NarrowUtf16(buffer.get() + kDriverKeyNameOffset, units);
  return true;
}

// False covers a failed request as well as a port whose status is anything but connected;
// MatchPort skips the port in both cases.
bool PortConnected(DeviceFile& hub, uint32_t port) {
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
int32_t PortCount(DeviceFile& hub) {
  uint8_t info[kNodeInformationSize] = {};
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetNodeInformation, info, sizeof(info), &returned) ||
      returned <= kPortCountOffset) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "IOCTL_USB_GET_NODE_INFORMATION failed");
    return -1;
  }
  // The count is a single byte, so the result lies between 0 and 255. The check above made sure
  // that byte 6 was returned.
  return info[kPortCountOffset];
}

// The port whose device has `driverKey`, or -1.
int32_t MatchPort(DeviceFile& hub, int32_t portCount, const std::string& driverKey) {
  // Ports count from 1. The connection is tested first so that empty ports are not asked for a
  // driver key, and a port that fails is passed over without ending the search.
  for (int32_t port = 1; port <= portCount; ++port) {
    const auto index = static_cast<uint32_t>(port);
    std::string name;
    if (!PortConnected(hub, index) || !PortDriverKey(hub, index, name)) continue;
    if (EqualsNoCase(name, driverKey)) return port;
  }
  return -1;
}

// A descriptor request for the device on `port`, with room for `length`
// descriptor bytes after the 12-byte header.
std::unique_ptr<uint8_t[]> DescriptorRequest(int32_t port, uint16_t value, uint16_t index,
                                             uint32_t length) {
  // `length` also goes into a 16-bit field below, so it must not exceed 65535.
  std::unique_ptr<uint8_t[]> request = ZeroedBuffer(kDescriptorRequestHeader + length);
  if (!request) return request;
  PutLe32(request.get(), static_cast<uint32_t>(port));
  PutLe16(request.get() + kRequestValueOffset, value);
  PutLe16(request.get() + kRequestIndexOffset, index);
  PutLe16(request.get() + kRequestLengthOffset, static_cast<uint16_t>(length));
  return request;
}

// Text of a string descriptor answer: bounded by the bytes returned and by
// the descriptor's own length byte; an odd trailing byte is no character.
std::string StringDescriptorText(const uint8_t* descriptor, uint32_t returned) {
  // The length byte may be read only if something was returned. With a length byte of 10 and all
  // 10 bytes returned the text has 4 characters; with only 7 returned it has (7 - 2) / 2 = 2.
  if (returned < kStringHeaderLength) return {};
  const uint32_t length = std::min<uint32_t>(descriptor[0], returned);
  if (length <= kStringHeaderLength) return {};
  return NarrowUtf16(descriptor + kStringHeaderLength, (length - kStringHeaderLength) / 2);
}

}  // namespace

Result UsbUtility::ValidateInterfacePath(const std::string& path) {
  // The length is tested before any search, so the methods that validate first can rely on at
  // least 17 characters, for instance when they skip the 4-character prefix.
  if (path.size() >= kMinPathLength && path.size() <= kMaxPathLength) {
    const std::string lower = ToLower(path);
    for (const char* word : kAcceptedWords) {
      if (lower.find(word) != std::string::npos) return kUsbOk;
    }
  }
  PLX_LOG_ERROR(kNoDeviceId, "Invalid dbcc_name = (%s)", path.c_str());
  return kUsbInvalidPath;
}

Result UsbUtility::GetInstanceId(const std::string& path, std::string& instanceId) {
  instanceId.clear();
  if (ValidateInterfacePath(path) != kUsbOk) return kUsbInvalidPath;
  const size_t end = path.find("#{", kPathPrefixLength);
  if (end == std::string::npos) return kUsbOk;
  instanceId = path.substr(kPathPrefixLength, end - kPathPrefixLength);
  std::replace(instanceId.begin(), instanceId.end(), '#', '\\');
  return kUsbOk;
}

// Finds the ancestor, or the node itself, that is plugged directly into a hub. For one function of
// a composite device the first parent is the composite device, which is no hub, so the climb goes
// on; its parent is the hub, and the composite device's ID is the answer. `instanceId` is written
// only on success.
Result UsbUtility::GetUsbDeviceInstanceId(const std::string& path, std::string& instanceId) {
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
    // The service name is a cheap first filter, since IsHubNode may have to query the system.
    if (parent.service.find("hub") != std::string::npos && IsHubNode(parent)) {
      instanceId = candidate;
      return kUsbOk;
    }
    // `candidate` always names the node whose parent is looked at next, so when that parent proves
    // to be a hub it is the device on the port.
    candidate = parent.instanceId;
    node = parent.node;
  }
}

// Climbs like GetUsbDeviceInstanceId but returns the hub itself, as an interface path in lower
// case. `hubPath` is empty after any failure.
Result UsbUtility::GetParentHubPath(const std::string& path, std::string& hubPath) {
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
    // Either name may give a hub away, such as "root_hub30" in an instance ID or "usbhub" as a
    // service. The names are only a hint, and IsHubNode decides.
    const bool named = parent.instanceId.find("hub") != std::string::npos ||
                       parent.service.find("hub") != std::string::npos;
    if (named && IsHubNode(parent)) {
      hubPath = HubPathOf(parent.instanceId);
      return kUsbOk;
    }
    node = parent.node;
  }
}

// The tree does not give the port number directly, so it is found by comparison: the device's
// driver key is read from its node, and each port of the hub is asked for the driver key of what
// is connected there.
Result UsbUtility::GetConnectionIndex(const std::string& path, const std::string& hubPath,
                                      int32_t& port) {
  if (ValidateInterfacePath(hubPath) != kUsbOk) return kUsbInvalidPath;
  port = -1;
  std::string instanceId;
  // The path may belong to a function of a composite device, while the hub knows only the device
  // on its port, so the driver key must be that of the device's own node.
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
  std::string driverKey;
  answer = PropertyText(node, os::kCmDrpDriver, size, driverKey);
  if (answer != os::kCrSuccess) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to get driver key, error = (%d)", answer);
    return kUsbFailed;
  }
  DeviceFile hub(hubPath, 0);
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
  // When no port matches, `port` becomes -1, the same value as before the search.
  port = MatchPort(hub, portCount, driverKey);
  if (port < 1) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to match the driver key names.");
    return kUsbFailed;
  }
  return kUsbOk;
}

// The hub must be found first because the port is searched for on it. Every failure is reported as
// kUsbInvalidPath, whatever the step returned, and the hub path may already be filled in when the
// port is not found.
Result UsbUtility::GetHubLocation(const std::string& path, HubLocation& location) {
  if (GetParentHubPath(path, location.hubPath) != kUsbOk) {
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

Result UsbUtility::HasDeviceInterface(const std::string& instanceId,
                                      const os::Guid* interfaceClass) {
  if (instanceId.empty() || interfaceClass == nullptr) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid Parameter passed");
    return kUsbInvalidPath;
  }
  uint32_t error = 0;
  Result result = kUsbFailed;
  // Giving the instance ID as enumerator limits the set to this one device, so a first member is
  // proof enough that it has the interface.
  InterfaceSet set(*interfaceClass, instanceId.c_str());
  os::DeviceInterfaceData data;
  if (!set) {
    // The error is saved at once, before logging or the set's destruction can replace it.
    error = os::LastError();
  } else if (set.Member(0, &data)) {
    result = kUsbOk;
  } else {
    error = os::LastError();
  }
  // Running out of items is the ordinary answer for a device without the interface, so it is not
  // logged.
  if (error != 0 && error != os::kErrorNoMoreItems) {
    PLX_LOG_INFO(kNoDeviceId, "SetupDiGetClassdevs failed , error = (%d)", error);
  }
  return result;
}

std::vector<std::string> UsbUtility::EnumerateInterfaces(const os::Guid& interfaceClass) {
  std::vector<std::string> paths;
  {
    InterfaceSet set(interfaceClass, nullptr);
    if (!set) return paths;
    os::DeviceInterfaceData data;
    for (uint32_t index = 0; set.Member(index, &data); ++index) {
      uint32_t size = 0;
      std::string path;
      // A member that cannot be read ends the listing, and the paths collected so far are
      // returned.
      if (!set.DetailSize(data, &size) || !set.DevicePath(data, size, &path)) break;
      if (ValidateInterfacePath(path) == kUsbOk) paths.push_back(path);
    }
  }
  // The listing normally ends with a failed call, which leaves an error code behind. It is cleared
  // after the set has been destroyed, so that it is not mistaken for a later failure.
  os::SetLastError(0);
  return paths;
}

// Does both steps for callers that have only a path; the monitor window finds the location itself
// and then calls ReadDescriptors alone.
Result UsbUtility::ReadDeviceBlock(const std::string& path, DeviceBlock& block) {
  const Result result = GetHubLocation(path, block.hubLocation);
  return result == kUsbOk ? ReadDescriptors(block) : result;
}

// Needs a block whose hub location is already filled in. The configuration is read twice, because
// its full length is known only from its own header.
Result UsbUtility::ReadDescriptors(DeviceBlock& block) {
  Result result = GetDeviceDescriptor(block.hubLocation, block.deviceDescriptor);
  if (result != kUsbOk) return result;
  result = GetConfigDescriptor(block.hubLocation, block.configDescriptor, false);
  if (result != kUsbOk) return result;
  // The total length is in bytes 2 and 3 of the header: 0x20 0x00 means 32 bytes, counting the
  // header itself.
  uint32_t total = Le16(block.configDescriptor + 2);
  if (total > kConfigDescriptorCapacity) {
    // Keep the phone and read only what fits; configLength says how much.
    PLX_LOG_ERROR(kNoDeviceId, "Insufficient buffer");
    total = kConfigDescriptorCapacity;
  }
  block.configLength = total;
  // The second read starts at the beginning again and overwrites the header that the first one
  // stored.
  return GetConfigDescriptor(block.hubLocation, std::span<uint8_t>(block.configDescriptor, total),
                             true);
}

Result UsbUtility::GetDeviceDescriptor(const HubLocation& location,
                                       uint8_t (&descriptor)[kDeviceDescriptorLength]) {
  DeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create hub handle");
    return kUsbInvalidPath;
  }
  // The hub's answer about a connection contains the device descriptor, so no separate descriptor
  // request is needed.
  uint8_t info[kConnectionInformationSize] = {};
  PutLe32(info, static_cast<uint32_t>(location.port));
  uint32_t returned = 0;
  // The answer must reach the descriptor's last byte, otherwise part of the copy below would be
  // zeros from the buffer.
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionInformationEx, info, sizeof(info), &returned) ||
      returned < kDeviceDescriptorOffset + kDeviceDescriptorLength) {
    return kUsbFailed;
  }
  std::memcpy(descriptor, info + kDeviceDescriptorOffset, kDeviceDescriptorLength);
  return kUsbOk;
}

// With `whole` false only the 9-byte header is read, however large the buffer is; with `whole`
// true the buffer's size decides how much is asked for, so the caller cuts the span to the length
// it wants.
Result UsbUtility::GetConfigDescriptor(const HubLocation& location, std::span<uint8_t> buffer,
                                       bool whole) {
  const uint32_t wanted = whole ? static_cast<uint32_t>(buffer.size()) : kConfigHeaderLength;
  const uint32_t length = kDescriptorRequestHeader + wanted;
  std::unique_ptr<uint8_t[]> request =
      DescriptorRequest(location.port, kConfigDescriptorValue, 0, wanted);
  if (!request) return kUsbNoMemory;
  DeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) return kUsbFailed;
  uint32_t returned = 0;
  // A shorter answer counts as a failure here, because the caller goes on to treat every byte it
  // asked for as read.
  if (!hub.Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request.get(), length,
                   &returned) ||
      returned != length) {
    PLX_LOG_ERROR_LAST(kNoDeviceId,
                       "Failed to get config descriptor, require = (%d), returned = (%d)", length,
                       returned);
    return kUsbFailed;
  }
  // Only the header read can get here, with a buffer of fewer than 9 bytes: when the whole is
  // read, `wanted` is the buffer's own size.
  if (wanted > buffer.size()) {
    PLX_LOG_ERROR(kNoDeviceId, "Insufficient buffer, retured = (%d), buffer_size = (%d)", length,
                  static_cast<uint32_t>(buffer.size()));
    return kUsbFailed;
  }
  std::memcpy(buffer.data(), request.get() + kDescriptorRequestHeader, wanted);
  return kUsbOk;
}

Result UsbUtility::GetStringDescriptor(const HubLocation& location, char* text, uint32_t capacity,
                                       uint8_t index) {
  // The request value holds the descriptor type in its high byte and the string's index in the low
  // one, so index 2 gives 0x0302.
  std::unique_ptr<uint8_t[]> request = DescriptorRequest(
      location.port, kStringDescriptorValue | index, kLanguageEnglishUs, kStringDescriptorRoom);
  if (!request) return kUsbNoMemory;
  DeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) return kUsbFailed;
  uint32_t returned = 0;
  // Unlike a configuration read, a short answer is normal here, since the request asks for the
  // largest size and most strings are shorter.
  if (!hub.Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request.get(), kStringRequestSize,
                   &returned)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to get string descriptor, index = (%d)", index);
    return kUsbFailed;
  }
  // The count is capped at the request's size before the header is taken off, so the text is never
  // read past the buffer.
  const uint32_t filled = std::min(returned, kStringRequestSize);
  const uint32_t answered =
      filled > kDescriptorRequestHeader ? filled - kDescriptorRequestHeader : 0;
  const std::string narrow =
      StringDescriptorText(request.get() + kDescriptorRequestHeader, answered);
  // A size equal to the capacity is refused too, because the NUL needs a place: a capacity of 5
  // holds 4 characters.
  if (text == nullptr || narrow.size() >= capacity) {
    // No system call has failed here, so the error is set by hand for the log line below, and for
    // the caller.
    os::SetLastError(os::kErrorInsufficientBuffer);
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to convert wider string");
    return kUsbFailed;
  }
  std::memcpy(text, narrow.c_str(), narrow.size() + 1);
  return kUsbOk;
}

// Steps from descriptor to descriptor by their length bytes and returns the first that matches.
// `found` is a view into `configuration` and is valid only as long as that buffer; it is empty on
// every failure. An endpoint's `number` is its whole address byte, including the direction bit, so
// input endpoint 1 is 0x81.
Result UsbUtility::FindDescriptor(std::span<const uint8_t> configuration, int32_t kind,
                                  int32_t number, std::span<const uint8_t>& found) {
  found = {};
  uint8_t type = 0;
  size_t fullLength = 0;
  if (kind == kFindEndpoint) {
    type = kEndpointDescriptorType;
    fullLength = kEndpointDescriptorLength;
  } else if (kind == kFindInterface) {
    type = kInterfaceDescriptorType;
    fullLength = kInterfaceDescriptorLength;
  } else {
    return kUsbUnsupportedKind;
  }
  if (configuration.empty()) return kUsbFailed;
  const size_t end = std::min<size_t>(configuration.size(), kConfigDescriptorCapacity);
  // This special number looks for an interface by its class byte instead of its interface number.
  const bool massStorage = type == kInterfaceDescriptorType && number == kFindMassStorage;
  const size_t tested = massStorage ? kClassOffset : kNumberOffset;
  const int32_t wanted = massStorage ? kMassStorageClass : number;
  for (size_t offset = 0; offset < end;) {
    // After a 9-byte configuration header the next descriptor starts at offset 9; if that is a
    // 9-byte interface descriptor, the one after it starts at 18.
    const size_t length = configuration[offset];
    // A zero length would never move on; one past the end was not read.
    if (length == 0 || length > end - offset) return kUsbFailed;
    const std::span<const uint8_t> descriptor = configuration.subspan(offset, length);
    // The length test must come first, since it guarantees that the type byte and the tested field
    // lie inside this descriptor. Shorter ones are stepped over.
    if (length >= fullLength && descriptor[1] == type && descriptor[tested] == wanted) {
      found = descriptor;
      return kUsbOk;
    }
    offset += length;
  }
  return kUsbFailed;
}

// Looks the vendor up in the settings: the bytes 0x34 0x12 give the key "vid_1234". A vendor
// without an entry gets the default 0 and is refused.
bool UsbUtility::IsVendorAccepted(const uint8_t (&deviceDescriptor)[kDeviceDescriptorLength]) {
  char key[16];
  std::snprintf(key, sizeof(key), "vid_%04x", Le16(deviceDescriptor + kVendorIdOffset));
  int32_t value = 0;
  Supervisor::Instance().GetSettings().GetIntDefault("VENDOR", key, 0, value);
  return value != 0;
}

int32_t UsbUtility::GetInterfaceNumber(const std::string& path) {
  // Storage paths carry no function number, and -1 tells them apart from function 0. This test
  // uses the path as given, so it expects lower case.
  if (path.find(std::string(kPathPrefix) + "usbstor") != std::string::npos) return -1;
  const std::string lower = ToLower(path);
  const size_t at = lower.find(kInterfacePart);
  // A device that is not composite has no such part, and its only function counts as number 0.
  if (at == std::string::npos) return 0;
  const std::string digits = lower.substr(at + std::strlen(kInterfacePart), kInterfacePartDigits);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return 0;
  }
  // The digits are hexadecimal, so "&mi_0a" gives 10.
  return static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, kHexadecimal));
}

// Looks for an interface of the given class that belongs to the same USB device as `path`. The
// members are compared with the ID of the device on the hub port, so an interface exposed by one
// of its functions, which has an ID of its own, does not match. `found` is written only on
// success.
bool UsbUtility::FindDeviceInterfacePath(const std::string& path, const os::Guid* interfaceClass,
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
    // This is the only way out of the loop without a match, and running out of members is the
    // expected reason, so only other errors are logged.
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
      // One unreadable member does not end the search, as it does in EnumerateInterfaces.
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

uint32_t UsbUtility::GetDeviceProperty(const std::string& path, uint32_t property,
                                       std::string& text) {
  std::string instanceId;
  // An invalid path returns here with `text` unchanged; past this point `text` is cleared first
  // and stays empty if the node cannot be located.
  if (GetInstanceId(path, instanceId) != kUsbOk) return kUsbInvalidPath;
  return GetDevNodeProperty(instanceId, property, text);
}

uint32_t UsbUtility::GetDevNodeProperty(const std::string& instanceId, uint32_t property,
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

// -1 means that the hub could not be opened or did not answer, as opposed to a count of 0.
int32_t UsbUtility::GetHubPortCount(const std::string& hubPath) {
  DeviceFile hub(hubPath, 0);
  if (!hub) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create hub handle");
    return -1;
  }
  return PortCount(hub);
}

bool UsbUtility::ProbeAdbDescriptor(const std::string& path) {
  DeviceFile device(path, 0);
  if (!device) return false;
  uint8_t descriptor[kDeviceDescriptorLength] = {};
  uint32_t returned = 0;
  // Only whether the driver behind the path answers this request matters; the descriptor bytes are
  // dropped.
  return device.RequestOut(kIoctlAdbGetDeviceDescriptor, descriptor, sizeof(descriptor), &returned);
}

std::string UsbUtility::HubPathOf(const std::string& hubInstanceId) {
  std::string path = kPathPrefix + hubInstanceId;
  // Starts after the prefix, whose own backslashes must stay.
  std::replace(path.begin() + kPathPrefixLength, path.end(), '\\', '#');
  return path + kHubClassSuffix;
}

}  // namespace plx
