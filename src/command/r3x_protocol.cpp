#include "command/r3x_protocol.h"

#include <cstring>

#include "command/test_command.h"
#include "command/test_command_request.h"
#include "command/test_command_sequence.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "r3x_protocol";

constexpr uint8_t kReplyFlag = 0x80;         // byte 0: this is a reply
constexpr uint8_t kSequenceHighMask = 0x0F;  // byte 0: the top of the 12-bit sequence field
constexpr uint32_t kShortestReply = 6;       // 5 bytes or fewer are no reply
constexpr uint32_t kCodeDone = 6;            // done, no data
constexpr uint32_t kCodeData = 8;            // data follows
constexpr size_t kSequenceAt = 1;
constexpr size_t kCodeAt = 2;
constexpr size_t kLengthAt = 4;

void PutBe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
uint32_t GetBe16(const uint8_t* at) { return uint32_t{at[0]} << 8 | at[1]; }

}  // namespace

R3XProtocol::R3XProtocol() : sequence_(FirstTestCommandSequence(this)) {}

Result R3XProtocol::Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                           uint8_t* buffer, uint32_t* length, CommandExchange& exchange) {
  exchange.record = record;
  Result checked = kOk;
  const TestCommand* command = CheckTestCommandRequest(kLogTag, record, data, dataLength, buffer,
                                                       length, kHeaderSize, checked);
  if (command == nullptr) return checked;
  const uint8_t sequence = ++sequence_;
  std::memset(buffer, 0, kHeaderSize);
  buffer[kSequenceAt] = sequence;
  PutBe16(buffer + 2, command->code & 0xFFFF);
  PutBe16(buffer + kLengthAt, dataLength & 0xFFFF);
  if (dataLength != 0) std::memcpy(buffer + kHeaderSize, data, dataLength);
  *length = dataLength + kHeaderSize;
  exchange.sequence = sequence;
  return kOk;
}

// A reply that is refused gives back no data.
Result R3XProtocol::Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                           const CommandExchange& exchange) {
  if (reply == nullptr || response == nullptr || response->data == nullptr ||
      response->length == nullptr) {
    return kOk;
  }
  // Nothing read: the caller's buffer holds nothing of a reply.
  if (replyLength == 0) {
    *response->length = 0;
    return kOk;
  }
  if (replyLength < kShortestReply) {
    PLX_LOG_ERROR(kNoDeviceId, "BAD PACKET RECEIVED");
    *response->length = 0;
    return kBadReply;
  }
  // A frame that is not marked as a reply, or that answers another request,
  // gives this command nothing: passed as a success, the caller would take
  // the count of bytes read for a reply its buffer never got.
  const uint32_t sequence = (reply[0] & kSequenceHighMask) << 8 | reply[kSequenceAt];
  if ((reply[0] & kReplyFlag) == 0 || sequence != (exchange.sequence & 0xFF)) {
    PLX_LOG_ERROR(kNoDeviceId, "Wrong test command response header");
    *response->length = 0;
    return kWrongSequence;
  }
  const uint32_t code = reply[kCodeAt] >> 4;
  if (code == kCodeDone) {
    *response->length = 0;
    return kOk;
  }
  if (code != kCodeData) {
    PLX_LOG_ERROR(kNoDeviceId, "Error. Response code = (%d)", static_cast<int>(code));
    *response->length = 0;
    return kBadReply;
  }
  // A 6- or 7-byte reply has no room for the header its data would follow.
  const uint32_t data = GetBe16(reply + kLengthAt);
  if (replyLength < kHeaderSize || data != replyLength - kHeaderSize) {
    PLX_LOG_ERROR(kNoDeviceId, "BAD PACKET RECEIVED");
    *response->length = 0;
    return kBadReply;
  }
  // A capacity of 0 asks for the response code alone: no data is copied.
  const uint32_t copied = *response->length == 0 ? 0 : data;
  if (copied > *response->length) {
    PLX_LOG_ERROR(kNoDeviceId, "Reply data (%u) larger than the buffer (%u)", data,
                  *response->length);
    *response->length = 0;
    return kBadReply;
  }
  if (copied != 0) std::memcpy(response->data, reply + kHeaderSize, copied);
  *response->length = copied;
  return kOk;
}

}  // namespace plx
