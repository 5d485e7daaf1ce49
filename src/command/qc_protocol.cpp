#include "command/qc_protocol.h"

#include <cstring>
#include <memory>
#include <new>

#include "command/crc16_x25_fast.h"
#include "command/hdlc_framing_fast.h"
#include "command/qc_command.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "qc_protocol";

struct RejectingByte {
  uint8_t byte;
  Result result;
};

// The phone answers a request it refuses with one of these as the first byte.
constexpr RejectingByte kRejectingBytes[] = {
    {0x13, kRejectedCommand}, {0x14, kRejectedParameters}, {0x15, kRejectedLength},
    {0x18, kRejectedInMode},  {0x42, kRejectedLocked},
};

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// The unstuffed packet at `buffer`: header, data, CRC and flag; returns the
// CRC's offset.
uint32_t WritePacket(const QCCommand& command, const uint8_t* data, uint32_t dataLength,
                     uint8_t* buffer) {
  uint32_t at = 0;
  buffer[at++] = static_cast<uint8_t>(command.code);
  if (command.hasSubsystem) {
    buffer[at++] = static_cast<uint8_t>(command.subsystemId);
    PutLe16(buffer + at, static_cast<uint16_t>(command.subsystemCommand));
    at += 2;
  }
  if (dataLength != 0) std::memcpy(buffer + at, data, dataLength);
  at += dataLength;
  PutLe16(buffer + at, Crc16X25(buffer, at));
  buffer[at + QCProtocol::kCrcSize] = kHdlcFlag;
  return at;
}

}  // namespace

Result QCProtocol::Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                          uint8_t* buffer, uint32_t* length, CommandExchange& exchange) {
  const auto* command = dynamic_cast<const QCCommand*>(record);
  if (command == nullptr || buffer == nullptr || length == nullptr ||
      (dataLength != 0 && data == nullptr)) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid param for encoding");
    return kInvalidEncodeParam;
  }
  exchange.record = record;
  const uint64_t packet =
      uint64_t{dataLength} + (command->hasSubsystem ? kSubsystemHeaderSize : kHeaderSize);
  const uint64_t unstuffed = packet + kCrcSize + 1;
  if (*length < unstuffed) {
    PLX_LOG_ERROR(kNoDeviceId, "No sufficient encode buffer");
    return kEncodeBufferTooSmall;
  }
  const uint32_t crcAt = WritePacket(*command, data, dataLength, buffer);
  // The packet and its CRC are stuffed; the closing flag goes out as it is.
  const size_t body = crcAt + kCrcSize;
  std::unique_ptr<uint8_t[]> stuffed(new (std::nothrow) uint8_t[StuffedCapacity(body) + 1]);
  if (!stuffed) {
    PLX_LOG_ERROR(kNoDeviceId, "No sufficient encode buffer");
    return kEncodeBufferTooSmall;
  }
  size_t size = Stuff(buffer, body, stuffed.get());
  stuffed[size++] = kHdlcFlag;
  const uint32_t capacity = *length;
  *length = static_cast<uint32_t>(size);
  if (size > capacity) {
    PLX_LOG_ERROR(kNoDeviceId, "No sufficient encode buffer");
    return kEncodeBufferTooSmall;
  }
  std::memcpy(buffer, stuffed.get(), size);
  return kOk;
}

Result QCProtocol::Rejection(uint8_t firstByte) {
  for (const RejectingByte& rejecting : kRejectingBytes)
    if (rejecting.byte == firstByte) return rejecting.result;
  return kOk;
}

// `frame` runs up to and without its closing flag. Its header is read
// unstuffed; a frame too short for the header it needs answers nothing.
bool QCProtocol::AnswersRequest(const uint8_t* frame, size_t size,
                                const CommandExchange& exchange) {
  uint8_t header[kSubsystemHeaderSize] = {};
  size_t got = 0;
  for (size_t i = 0; i < size && got < kSubsystemHeaderSize; ++i) {
    uint8_t byte = frame[i];
    if (byte == kHdlcEscape) {
      if (++i == size) break;
      byte = frame[i] ^ kHdlcEscapeXor;
    }
    header[got++] = byte;
  }
  if (got == 0) return false;  // a flag alone
  if (Rejection(header[0]) != kOk) return true;
  const auto* command = dynamic_cast<const QCCommand*>(exchange.record);
  if (command == nullptr) return true;  // nothing to tell it by
  if (header[0] != static_cast<uint8_t>(command->code)) return false;
  if (header[0] != kSubsystemCode || !command->hasSubsystem) return true;
  return got == kSubsystemHeaderSize && header[1] == static_cast<uint8_t>(command->subsystemId) &&
         header[2] == static_cast<uint8_t>(command->subsystemCommand) &&
         header[3] == static_cast<uint8_t>(command->subsystemCommand >> 8);
}

ReplySpan QCProtocol::FindReply(const uint8_t* bytes, uint32_t size,
                                const CommandExchange& exchange) const {
  uint32_t at = 0;
  while (at < size) {
    const void* flag = std::memchr(bytes + at, kHdlcFlag, size - at);
    if (flag == nullptr) return {at, size - at, false};
    const auto end = static_cast<uint32_t>(static_cast<const uint8_t*>(flag) - bytes) + 1;
    if (AnswersRequest(bytes + at, end - 1 - at, exchange)) return {at, end - at, true};
    at = end;
  }
  return {size, 0, false};
}

Result QCProtocol::Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                          const CommandExchange& exchange) {
  // Every request is answered: no bytes at all is a phone that stayed silent
  // until the read timed out, not a reply.
  if (reply != nullptr && replyLength == 0) {
    PLX_LOG_ERROR(kNoDeviceId, "No response data");
    return kBadReply;
  }
  if (reply == nullptr || response == nullptr || response->data == nullptr ||
      response->length == nullptr)
    return kOk;
  if (Result rejected = Rejection(reply[0])) {
    PLX_LOG_ERROR(kNoDeviceId, "Response msg indicates that the request msg is incorrect.");
    return rejected;
  }
  std::unique_ptr<uint8_t[]> packet;
  if (reply[replyLength - 1] == kHdlcFlag) packet.reset(new (std::nothrow) uint8_t[replyLength]);
  size_t size = 0;
  // A flag before the last byte ends a frame: the reply holds more than one,
  // and read as one their CRC could pass by chance.
  if (!packet || Unstuff(reply, replyLength - 1, packet.get(), &size) != UnstuffStatus::kOk ||
      size < kHeaderSize + kCrcSize) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to convert response data to host format");
    return kBadReply;
  }
  if (Crc16X25(packet.get(), size) != kCrc16X25GoodResidue) {
    PLX_LOG_ERROR(kNoDeviceId, "CRC error when parsing response data");
    return kBadReply;
  }
  const size_t header = packet[0] == kSubsystemCode ? kSubsystemHeaderSize : kHeaderSize;
  if (size < header + kCrcSize) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to convert response data to host format");
    return kBadReply;
  }
  const size_t dataSize = size - header - kCrcSize;
  // A caller without room asks whether the phone took the request.
  if (*response->length == 0) return kOk;
  if (dataSize > *response->length) {
    PLX_LOG_ERROR(kNoDeviceId, "Response data larger than the response buffer");
    return kBadReply;
  }
  if (dataSize != 0) std::memcpy(response->data, packet.get() + header, dataSize);
  *response->length = static_cast<uint32_t>(dataSize);
  return kOk;
}

}  // namespace plx
