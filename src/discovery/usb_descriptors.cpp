#include "discovery/usb_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "discovery/usb_device_file.h"
#include "discovery/usb_hub_requests.h"
#include "discovery/usb_wire.h"

namespace plx {
namespace {

using usb_wire::Le16;
using usb_wire::NarrowUtf16;
using usb_wire::PutLe16;
using usb_wire::PutLe32;
using usb_wire::ZeroedBuffer;

constexpr char kLogTag[] = "usb_utility";

// Hub request layouts (usbioctl.h).
constexpr uint32_t kConnectionInformationSize = 35;
constexpr size_t kDeviceDescriptorOffset = 4;
constexpr uint32_t kDescriptorRequestHeader = 12;
constexpr size_t kRequestValueOffset = 6;
constexpr size_t kRequestIndexOffset = 8;
constexpr size_t kRequestLengthOffset = 10;
constexpr uint32_t kConfigHeaderLength = 9;
constexpr uint16_t kConfigDescriptorValue = 0x0200;
constexpr uint16_t kStringDescriptorValue = 0x0300;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr uint32_t kStringRequestSize = 271;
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
constexpr size_t kVendorIdOffset = 8;

// A descriptor request for the device on `port`, with room for `length`
// descriptor bytes after the 12-byte header.
std::unique_ptr<uint8_t[]> DescriptorRequest(int32_t port, uint16_t value, uint16_t index,
                                             uint32_t length) {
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
  if (returned < kStringHeaderLength) return {};
  const uint32_t length = std::min<uint32_t>(descriptor[0], returned);
  if (length <= kStringHeaderLength) return {};
  return NarrowUtf16(descriptor + kStringHeaderLength, (length - kStringHeaderLength) / 2);
}

}  // namespace

Result UsbDescriptors::ReadDeviceBlock(const std::string& path, DeviceBlock& block) {
  const Result result = UsbHubRequests::GetHubLocation(path, block.hubLocation);
  return result == kUsbOk ? ReadDescriptors(block) : result;
}

Result UsbDescriptors::ReadDescriptors(DeviceBlock& block) {
  Result result = GetDeviceDescriptor(block.hubLocation, block.deviceDescriptor);
  if (result != kUsbOk) return result;
  result = GetConfigDescriptor(block.hubLocation, block.configDescriptor, false);
  if (result != kUsbOk) return result;
  uint32_t total = Le16(block.configDescriptor + 2);
  if (total > kConfigDescriptorCapacity) {
    // Keep the phone and read only what fits; configLength says how much.
    PLX_LOG_ERROR(kNoDeviceId, "Insufficient buffer");
    total = kConfigDescriptorCapacity;
  }
  block.configLength = total;
  return GetConfigDescriptor(block.hubLocation, std::span<uint8_t>(block.configDescriptor, total),
                             true);
}

Result UsbDescriptors::GetDeviceDescriptor(const HubLocation& location,
                                           uint8_t (&descriptor)[kDeviceDescriptorLength]) {
  UsbDeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create hub handle");
    return kUsbInvalidPath;
  }
  uint8_t info[kConnectionInformationSize] = {};
  PutLe32(info, static_cast<uint32_t>(location.port));
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetNodeConnectionInformationEx, info, sizeof(info), &returned) ||
      returned < kDeviceDescriptorOffset + kDeviceDescriptorLength) {
    return kUsbFailed;
  }
  std::memcpy(descriptor, info + kDeviceDescriptorOffset, kDeviceDescriptorLength);
  return kUsbOk;
}

Result UsbDescriptors::GetConfigDescriptor(const HubLocation& location, std::span<uint8_t> buffer,
                                           bool whole) {
  const uint32_t wanted = whole ? static_cast<uint32_t>(buffer.size()) : kConfigHeaderLength;
  const uint32_t length = kDescriptorRequestHeader + wanted;
  std::unique_ptr<uint8_t[]> request =
      DescriptorRequest(location.port, kConfigDescriptorValue, 0, wanted);
  if (!request) return kUsbNoMemory;
  UsbDeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) return kUsbFailed;
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request.get(), length,
                   &returned) ||
      returned != length) {
    PLX_LOG_ERROR_LAST(kNoDeviceId,
                       "Failed to get config descriptor, require = (%d), returned = (%d)", length,
                       returned);
    return kUsbFailed;
  }
  if (wanted > buffer.size()) {
    PLX_LOG_ERROR(kNoDeviceId, "Insufficient buffer, retured = (%d), buffer_size = (%d)", length,
                  static_cast<uint32_t>(buffer.size()));
    return kUsbFailed;
  }
  std::memcpy(buffer.data(), request.get() + kDescriptorRequestHeader, wanted);
  return kUsbOk;
}

Result UsbDescriptors::GetStringDescriptor(const HubLocation& location, char* text,
                                           uint32_t capacity, uint8_t index) {
  std::unique_ptr<uint8_t[]> request = DescriptorRequest(
      location.port, kStringDescriptorValue | index, kLanguageEnglishUs, kStringDescriptorRoom);
  if (!request) return kUsbNoMemory;
  UsbDeviceFile hub(location.hubPath, os::kFileFlagOverlapped);
  if (!hub) return kUsbFailed;
  uint32_t returned = 0;
  if (!hub.Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request.get(), kStringRequestSize,
                   &returned)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to get string descriptor, index = (%d)", index);
    return kUsbFailed;
  }
  const uint32_t filled = std::min(returned, kStringRequestSize);
  const uint32_t answered =
      filled > kDescriptorRequestHeader ? filled - kDescriptorRequestHeader : 0;
  const std::string narrow =
      StringDescriptorText(request.get() + kDescriptorRequestHeader, answered);
  if (text == nullptr || narrow.size() >= capacity) {
    os::SetLastError(os::kErrorInsufficientBuffer);
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to convert wider string");
    return kUsbFailed;
  }
  std::memcpy(text, narrow.c_str(), narrow.size() + 1);
  return kUsbOk;
}

Result UsbDescriptors::FindDescriptor(std::span<const uint8_t> configuration, int32_t kind,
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
  const bool massStorage = type == kInterfaceDescriptorType && number == kFindMassStorage;
  const size_t tested = massStorage ? kClassOffset : kNumberOffset;
  const int32_t wanted = massStorage ? kMassStorageClass : number;
  for (size_t offset = 0; offset < end;) {
    const size_t length = configuration[offset];
    // A zero length would never move on; one past the end was not read.
    if (length == 0 || length > end - offset) return kUsbFailed;
    const std::span<const uint8_t> descriptor = configuration.subspan(offset, length);
    if (length >= fullLength && descriptor[1] == type && descriptor[tested] == wanted) {
      found = descriptor;
      return kUsbOk;
    }
    offset += length;
  }
  return kUsbFailed;
}

bool UsbDescriptors::IsVendorAccepted(const uint8_t (&deviceDescriptor)[kDeviceDescriptorLength]) {
  char key[16];
  std::snprintf(key, sizeof(key), "vid_%04x", Le16(deviceDescriptor + kVendorIdOffset));
  int32_t value = 0;
  Supervisor::Instance().GetSettings().GetIntDefault("VENDOR", key, 0, value);
  return value != 0;
}

bool UsbDescriptors::ProbeAdbDescriptor(const std::string& path) {
  UsbDeviceFile device(path, 0);
  if (!device) return false;
  uint8_t descriptor[kDeviceDescriptorLength] = {};
  uint32_t returned = 0;
  return device.RequestOut(kIoctlAdbGetDeviceDescriptor, descriptor, sizeof(descriptor), &returned);
}

}  // namespace plx
