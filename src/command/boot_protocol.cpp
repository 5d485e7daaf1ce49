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
  if (reply == nullptr || replyLength == 0 || response == nullptr || response->data == nullptr ||
      response->length == nullptr) {
    return kOk;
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
  const auto* command = dynamic_cast<const BootCommand*>(exchange.record);
  if (command == nullptr || command->responseMode != BootCommand::kPassReplyData) return kOk;
  if (name != command->responseName) return kWrongReplyName;
  // From the separator up to, not including, the reply's last byte.
  const uint32_t available = replyLength > separator ? replyLength - separator - 1 : 0;
  const uint32_t count = std::min(available, capacity);
  std::memcpy(response->data, reply + separator, count);
  *response->length = count;
  return kOk;
}

}  // namespace plx
