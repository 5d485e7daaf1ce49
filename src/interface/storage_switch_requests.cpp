#include "interface/storage_switch_requests.h"

#include <algorithm>
#include <cstring>

namespace plx {
namespace {

constexpr uint8_t kScsiDataIn = 1;  // SCSI_IOCTL_DATA_IN
constexpr size_t kScsiCdbLengthOffset = 6;
constexpr size_t kScsiDataInOffset = 8;
constexpr size_t kScsiTimeoutOffset = 16;
constexpr uint8_t kImagingFlag = 1;

template <size_t N>
void PutWord(std::array<uint8_t, N>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <size_t N>
uint32_t GetWord(const std::array<uint8_t, N>& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

ServiceRecord MakeServiceRequest(const std::string& devicePath, uint32_t mode) {
  ServiceRecord record{};
  PutWord(record, kServiceCommandOffset, kServiceSwitchCommand);
  const size_t length = std::min(devicePath.size(), kServicePathSize);
  std::memcpy(record.data() + kServicePathOffset, devicePath.data(), length);
  PutWord(record, kServiceModeOffset, mode);
  return record;
}

bool ServiceReplyStatus(const ServiceRecord& reply, size_t size, uint32_t* status) {
  if (size < kServiceStatusOffset + 4) return false;
  *status = GetWord(reply, kServiceStatusOffset);
  return true;
}

bool ScsiReplyStatus(const ScsiPassThrough& reply, uint32_t returned, uint8_t* status) {
  if (returned <= kScsiStatusOffset) return false;
  *status = reply[kScsiStatusOffset];
  return true;
}

ScsiPassThrough MakeScsiSwitchRequest(uint32_t mode) {
  ScsiPassThrough request{};
  PutWord(request, 0, kScsiPassThroughSize);  // Length, a 16-bit field: the upper half stays 0
  request[kScsiCdbLengthOffset] = kScsiCdbLength;
  request[kScsiDataInOffset] = kScsiDataIn;
  PutWord(request, kScsiTimeoutOffset, kScsiTimeoutSeconds);
  request[kScsiCdbOffset] = kScsiSwitchCommand;
  const uint8_t modeByte = static_cast<uint8_t>(mode & 0xFF);
  request[kScsiCdbOffset + kScsiCdbModeByte] = modeByte == 1 ? 0 : modeByte;
  return request;
}

ImagingRequest MakeImagingSwitchRequest(uint32_t mode) {
  ImagingRequest request{};
  PutWord(request, kImagingModeOffset, mode & 0xFF);
  request[kImagingFlagOffset] = kImagingFlag;
  return request;
}

}  // namespace plx
