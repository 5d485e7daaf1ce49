#include "command/dadu_protocol.h"

#include <cstring>

#include "command/test_command.h"
#include "command/test_command_request.h"
#include "command/test_command_sequence.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "dadu_protocol";

constexpr uint8_t kReplyFlag = 0x80;   // byte 0: this is a reply
constexpr uint8_t kErrorFlag = 0x04;   // byte 0: the phone reports an error
constexpr uint8_t kFailedFlag = 0x80;  // status: the command ran and failed
constexpr uint8_t kStatusDone = 6;
constexpr uint8_t kStatusData = 8;
constexpr size_t kSequenceAt = 1;
constexpr size_t kStatusAt = 5;
constexpr size_t kLengthAt = 8;

void PutBe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void PutBe32(uint8_t* at, uint32_t value) {
  PutBe16(at, value >> 16);
  PutBe16(at + 2, value);
}
uint32_t GetBe32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

DADUProtocol::DADUProtocol() : sequence_(FirstTestCommandSequence(this)) {}

Result DADUProtocol::Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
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
  PutBe32(buffer + kLengthAt, dataLength);
  if (dataLength != 0) std::memcpy(buffer + kHeaderSize, data, dataLength);
  *length = dataLength + kHeaderSize;
  exchange.sequence = sequence;
  return kOk;
}

// A reply that is refused gives back no data; so does one whose payload
// claims more than came, or more than the caller's buffer holds.
Result DADUProtocol::Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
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
  if (replyLength < kHeaderSize) {
    PLX_LOG_ERROR(kNoDeviceId, "Bad packet received");
    *response->length = 0;
    return kTestReplyFailed;
  }
  // A frame that is not marked as a reply, or that answers another request,
  // gives this command nothing: passed as a success, the caller would take
  // the count of bytes read for a reply its buffer never got.
  if ((reply[0] & kReplyFlag) == 0 ||
      reply[kSequenceAt] != static_cast<uint8_t>(exchange.sequence)) {
    PLX_LOG_ERROR(kNoDeviceId, "Wrong test command response header");
    *response->length = 0;
    return kWrongSequence;
  }
  const uint8_t status = reply[kStatusAt];
  const bool failed = (status & kFailedFlag) != 0;
  if (status != kStatusDone && status != kStatusData && !failed) {
    PLX_LOG_ERROR(kNoDeviceId, "Fail to get test command response");
    *response->length = 0;
    return kTestReplyFailed;
  }
  const uint32_t payload = GetBe32(reply + kLengthAt);
  const uint32_t capacity = *response->length;
  // A capacity of 0 asks for the status alone: no payload is copied.
  const uint32_t copied = capacity == 0 ? 0 : payload;
  if (payload > replyLength - kHeaderSize || copied > capacity) {
    PLX_LOG_ERROR(kNoDeviceId, "Payload length (%u) beyond the reply (%u) or the buffer (%u)",
                  payload, replyLength - kHeaderSize, capacity);
    *response->length = 0;
    return kTestReplyFailed;
  }
  if (copied != 0) std::memcpy(response->data, reply + kHeaderSize, copied);
  *response->length = copied;
  if (failed) return kTestCommandFailed;
  return (reply[0] & kErrorFlag) != 0 ? kTestReplyFailed : kOk;
}

}  // namespace plx
