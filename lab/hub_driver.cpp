#include "hub_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace plx::lab {
namespace {

constexpr uint8_t kHubDescriptorType = 0x29;
constexpr uint16_t kHubCharacteristics = 0x0009;  // per-port power, per-port over-current
constexpr uint8_t kPowerOnToPowerGood = 50;
constexpr uint8_t kHubControlCurrent = 100;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kEndpointDescriptorLength = 7;
constexpr uint8_t kDescriptorTypeDevice = 1;
constexpr uint8_t kDescriptorTypeConfiguration = 2;
constexpr uint8_t kDescriptorTypeString = 3;

// Offsets in USB_NODE_CONNECTION_INFORMATION(_EX).
constexpr size_t kDeviceDescriptorOffset = 4;
constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationValueOffset = 22;
constexpr size_t kSpeedOffset = 23;
constexpr size_t kIsHubOffset = 24;
constexpr size_t kAddressOffset = 25;
constexpr size_t kOpenPipesOffset = 27;
constexpr size_t kStatusOffset = 31;

// Offsets in USB_DESCRIPTOR_REQUEST.
constexpr size_t kRequestValueOffset = 6;
constexpr size_t kRequestIndexOffset = 8;
constexpr size_t kRequestLengthOffset = 10;

std::vector<const uint8_t*> Endpoints(const Bytes& configuration) {
  std::vector<const uint8_t*> out;
  size_t offset = 0;
  while (offset + 2 <= configuration.size() && configuration[offset] != 0) {
    if (configuration[offset + 1] == kEndpointDescriptorType &&
        offset + kEndpointDescriptorLength <= configuration.size())
      out.push_back(&configuration[offset]);
    offset += configuration[offset];
  }
  return out;
}

const Bytes* FindDescriptor(const DeviceDescriptors& d, uint8_t type, uint8_t index) {
  if (type == kDescriptorTypeDevice) return &d.device;
  if (type == kDescriptorTypeConfiguration && index == 0) return &d.configuration;
  if (type == kDescriptorTypeString) {
    auto it = d.strings.find(index);
    if (it != d.strings.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

IoOutcome HubDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (uint32_t delay = backplane_.HubDelayMs(hub_))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  switch (request.code) {
    case os::kIoctlUsbGetNodeInformation:
      return NodeInformation(request);
    case os::kIoctlUsbGetNodeConnectionInformation:
      return ConnectionInformation(request, false);
    case os::kIoctlUsbGetNodeConnectionInformationEx:
      return ConnectionInformation(request, true);
    case os::kIoctlUsbGetNodeConnectionDriverkeyName:
      return DriverKeyName(request);
    case os::kIoctlUsbGetDescriptorFromNodeConnection:
      return DescriptorFromConnection(request);
    default:
      return IoOutcome::Fail(os::kErrorInvalidFunction);
  }
}

IoOutcome HubDriver::NodeInformation(const IoRequest& request) const {
  if (uint32_t fault = backplane_.HubFault(hub_, 0, request.code)) return IoOutcome::Fail(fault);
  if (request.out == nullptr || request.outSize < kNodeInformationSize)
    return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  int ports = backplane_.PortCount(hub_);
  uint8_t* out = request.out;
  std::memset(out, 0, kNodeInformationSize);
  // NodeType UsbHub (0) at 0, then the hub descriptor from 4.
  out[4] = static_cast<uint8_t>(7 + 2 * ((ports + 1 + 7) / 8));
  out[5] = kHubDescriptorType;
  out[6] = static_cast<uint8_t>(ports);
  PutLe16(&out[7], kHubCharacteristics);
  out[9] = kPowerOnToPowerGood;
  out[10] = kHubControlCurrent;
  out[75] = rootHub_ ? 0 : 1;  // HubIsBusPowered
  return IoOutcome::Done(kNodeInformationSize);
}

uint32_t HubDriver::CheckConnectionIndex(const IoRequest& request, uint32_t minimumIn,
                                         uint32_t minimumOut, int* port) const {
  if (request.in == nullptr || request.inSize < minimumIn || request.out == nullptr ||
      request.outSize < minimumOut)
    return os::kErrorInsufficientBuffer;
  uint32_t index = GetLe32(request.in);
  if (index < 1 || index > static_cast<uint32_t>(backplane_.PortCount(hub_)))
    return os::kErrorInvalidParameter;
  *port = static_cast<int>(index);
  return backplane_.HubFault(hub_, *port, request.code);
}

IoOutcome HubDriver::ConnectionInformation(const IoRequest& request, bool extended) const {
  int port = 0;
  if (uint32_t error = CheckConnectionIndex(request, 4, kConnectionInformationSize, &port))
    return IoOutcome::Fail(error);
  HubPortView view = backplane_.Port(hub_, port);
  uint8_t* out = request.out;
  std::memset(out, 0, kConnectionInformationSize);
  PutLe32(out, static_cast<uint32_t>(port));
  PutLe32(&out[kStatusOffset], static_cast<uint32_t>(view.status));
  if (view.status != PortStatus::kConnected || view.descriptors == nullptr)
    return IoOutcome::Done(kConnectionInformationSize);
  const Bytes& device = view.descriptors->device;
  std::memcpy(&out[kDeviceDescriptorOffset], device.data(),
              std::min(device.size(), kDeviceDescriptorLength));
  out[kConfigurationValueOffset] = 1;
  out[kSpeedOffset] = extended ? view.speed : (view.speed == 0 ? 1 : 0);
  out[kIsHubOffset] = view.isHub ? 1 : 0;
  PutLe16(&out[kAddressOffset], view.address);
  auto endpoints = Endpoints(view.descriptors->configuration);
  PutLe32(&out[kOpenPipesOffset], static_cast<uint32_t>(endpoints.size()));
  uint32_t used = kConnectionInformationSize;
  for (const uint8_t* endpoint : endpoints) {
    if (used + kPipeInfoSize > request.outSize) break;
    std::memset(&out[used], 0, kPipeInfoSize);
    std::memcpy(&out[used], endpoint, kEndpointDescriptorLength);
    used += kPipeInfoSize;
  }
  return IoOutcome::Done(used);
}

IoOutcome HubDriver::DriverKeyName(const IoRequest& request) const {
  int port = 0;
  if (uint32_t error = CheckConnectionIndex(request, 4, kDriverKeyRecordSize, &port))
    return IoOutcome::Fail(error);
  HubPortView view = backplane_.Port(hub_, port);
  if (view.status != PortStatus::kConnected || view.driverKey.empty())
    return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  std::u16string name = Utf8ToUtf16(view.driverKey);
  auto actual = static_cast<uint32_t>(kDriverKeyHeaderSize + 2 * (name.size() + 1));
  uint8_t* out = request.out;
  PutLe32(out, static_cast<uint32_t>(port));
  PutLe32(&out[4], actual);
  if (request.outSize < actual) {
    // Too small for the name: only its length, as the size query expects.
    PutLe16(&out[kDriverKeyHeaderSize], 0);
    return IoOutcome::Done(kDriverKeyRecordSize);
  }
  for (size_t i = 0; i <= name.size(); ++i)
    PutLe16(&out[kDriverKeyHeaderSize + 2 * i], i < name.size() ? name[i] : 0);
  return IoOutcome::Done(actual);
}

IoOutcome HubDriver::DescriptorFromConnection(const IoRequest& request) const {
  int port = 0;
  if (uint32_t error = CheckConnectionIndex(request, kDescriptorRequestHeaderSize,
                                            kDescriptorRequestHeaderSize, &port))
    return IoOutcome::Fail(error);
  HubPortView view = backplane_.Port(hub_, port);
  if (view.status != PortStatus::kConnected || view.descriptors == nullptr)
    return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  uint16_t value = GetLe16(&request.in[kRequestValueOffset]);
  uint16_t language = GetLe16(&request.in[kRequestIndexOffset]);
  uint16_t length = GetLe16(&request.in[kRequestLengthOffset]);
  auto type = static_cast<uint8_t>(value >> 8);
  auto index = static_cast<uint8_t>(value);
  // The device stalls what it does not have: an unknown descriptor, a string
  // in another language, a string removed by a fault.
  const Bytes* descriptor = FindDescriptor(*view.descriptors, type, index);
  bool wrongLanguage = type == kDescriptorTypeString && index != 0 &&
                       language != DescriptorBuilder::kLanguageEnglishUs;
  bool missing = type == kDescriptorTypeString && backplane_.StringMissing(hub_, port, index);
  if (descriptor == nullptr || wrongLanguage || missing)
    return IoOutcome::Fail(os::kErrorGenFailure);
  uint8_t header[kDescriptorRequestHeaderSize];
  std::memcpy(header, request.in, sizeof(header));
  uint32_t room = std::min<uint32_t>(length, request.outSize - kDescriptorRequestHeaderSize);
  auto copied = std::min<uint32_t>(room, static_cast<uint32_t>(descriptor->size()));
  std::memcpy(request.out, header, sizeof(header));
  // An empty raw descriptor has no bytes to copy (and no address).
  if (copied != 0)
    std::memcpy(request.out + kDescriptorRequestHeaderSize, descriptor->data(), copied);
  return IoOutcome::Done(kDescriptorRequestHeaderSize + copied);
}

}  // namespace plx::lab
