#include "command/boot_protocol.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "command/boot_command.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "boot_protocol";
constexpr std::string_view kErrorName = "ERR";

bool HasData(const BootCommand& command) {
  if (command.dataMode != BootCommand::kNoData && command.dataMode != BootCommand::kWithData) {
    PLX_ASSERT(false);  // an unknown data mode is sent as a command without data
  }
  return command.dataMode == BootCommand::kWithData;
}

// Index of the separator that ends the reply name: the first RS or ETX from
// index 1 on, or 1 when there is none.
uint32_t SeparatorIndex(const uint8_t* reply, uint32_t replyLength) {
  for (uint32_t i = 1; i < replyLength; ++i) {
    if (reply[i] == BootProtocol::kRecordSeparator || reply[i] == BootProtocol::kEtx) return i;
  }
  return 1;
}

// Without its ETX a frame was cut short, by the reader's buffer or by a
// pause in the phone's sending: its last byte would be taken for the ETX and
// the data passed on would be cut. A frame has a byte before its ETX.
bool IsWholeFrame(const uint8_t* reply, uint32_t replyLength) {
  return replyLength >= 2 && reply[replyLength - 1] == BootProtocol::kEtx;
}

// The reply's data of a whole frame, from the separator up to, not
// including, the ETX, when it fits the response's buffer of `capacity` bytes.
Result PassOn(const uint8_t* reply, uint32_t replyLength, uint32_t separator, uint32_t capacity,
              CommandResponse* response) {
  // A capacity of 0 asks whether the phone answered as it should: nothing is copied.
  const uint32_t count = capacity == 0 ? 0 : replyLength - separator - 1;
  if (count > capacity) {
    PLX_LOG_ERROR(kNoDeviceId, "Response data larger than the response buffer");
    return kBadReply;
  }
  if (count != 0) std::memcpy(response->data, reply + separator, count);
  *response->length = count;
  return kOk;
}

}  // namespace

Result BootProtocol::Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                            uint8_t* buffer, uint32_t* length, CommandExchange& exchange) {
  exchange.record = record;
  const auto* command = dynamic_cast<const BootCommand*>(record);
  if (command == nullptr || buffer == nullptr || length == nullptr ||
      (dataLength != 0 && data == nullptr)) {
    return kInvalidEncodeParam;
  }
  if (command->dataMode == BootCommand::kWithData &&
      command->dataLength != BootCommand::kAnyLength &&
      static_cast<uint32_t>(command->dataLength) != dataLength) {
    return kDataLengthMismatch;
  }
  const bool withData = HasData(*command);
  const std::string& name = command->name;
  const uint64_t frameLength = 2 + name.size() + (withData ? 1 + uint64_t{dataLength} : 0);
  if (frameLength > *length) {
    PLX_LOG_ERROR(kNoDeviceId, "No sufficient encode buffer");
    return kEncodeBufferTooSmall;
  }
  uint8_t* out = buffer;
  *out++ = kStx;
  out = std::copy(name.begin(), name.end(), out);
  if (withData) {
    *out++ = kRecordSeparator;
    if (dataLength != 0) out = std::copy(data, data + dataLength, out);
  }
  *out = kEtx;
  *length = static_cast<uint32_t>(frameLength);
  return kOk;
}

Result BootProtocol::Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                            const CommandExchange& exchange) {
  if (reply == nullptr || response == nullptr || response->data == nullptr ||
      response->length == nullptr) {
    return kOk;
  }
  const auto* command = dynamic_cast<const BootCommand*>(exchange.record);
  const bool passOn = command != nullptr && command->responseMode == BootCommand::kPassReplyData;
  if (replyLength == 0) {
    // A command whose reply is not passed on may get none (a phone that
    // reboots); one that passes its reply on got nothing.
    *response->length = 0;
    if (!passOn) return kOk;
    PLX_LOG_ERROR(kNoDeviceId, "No response data");
    *response->length = 0;
    return kBadReply;
  }
  // The response's buffer holds *response->length bytes; nothing goes beyond.
  const uint32_t capacity = *response->length;
  const uint32_t separator = SeparatorIndex(reply, replyLength);
  *response->length = 0;
  const std::string_view name(reinterpret_cast<const char*>(reply) + 1, separator - 1);
  if (name == kErrorName) {
    if (capacity > 0) {
      response->data[0] = reply[separator];
      *response->length = 1;
    }
    return kDeviceAnsweredError;
  }
  if (!passOn) return kOk;
  if (!IsWholeFrame(reply, replyLength)) {
    PLX_LOG_ERROR(kNoDeviceId, "Response without its closing ETX");
    return kBadReply;
  }
  if (name != command->responseName) return kWrongReplyName;
  return PassOn(reply, replyLength, separator, capacity, response);
}

}  // namespace plx
