#include "command/test_command_request.h"

#include "core/log.h"

namespace plx {

const TestCommand* CheckTestCommandRequest(const char* kLogTag, const CommandRecord* record,
                                           const uint8_t* data, uint32_t dataLength,
                                           const uint8_t* buffer, const uint32_t* length,
                                           uint32_t headerSize, Result& result) {
  const auto* command = dynamic_cast<const TestCommand*>(record);
  if (command == nullptr || buffer == nullptr || length == nullptr ||
      (dataLength != 0 && data == nullptr)) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid param for encoding");
    result = kInvalidEncodeParam;
    return nullptr;
  }
  if (command->anyLength == 0 && static_cast<uint32_t>(command->payloadLength) != dataLength) {
    PLX_LOG_ERROR(kNoDeviceId, "Payload length (=%d) error, should be (%d)",
                  static_cast<int>(dataLength), static_cast<int>(command->payloadLength));
    result = kInvalidEncodeParam;
    return nullptr;
  }
  if (uint64_t{dataLength} + headerSize > *length) {
    PLX_LOG_ERROR(kNoDeviceId, "No sufficient encode buffer");
    result = kEncodeBufferTooSmall;
    return nullptr;
  }
  result = kOk;
  return command;
}

}  // namespace plx
