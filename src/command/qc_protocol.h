#pragma once

#include <cstdint>

#include "command/protocol.h"

namespace plx {

// Diagnostic packets of the QC commands on the phone's diagnostic port: the
// command code, an optional subsystem header and the data, then the
// CRC-16/X-25 (low byte first), stuffed and closed by 0x7E. A reply is
// unstuffed, its CRC checked and its header (4 bytes after 0x4B, else 1)
// removed. Keeps no state, so any number of calls may run at once.
class QCProtocol : public Protocol {
 public:
  static constexpr uint8_t kSubsystemCode = 0x4B;
  static constexpr uint32_t kHeaderSize = 1;
  static constexpr uint32_t kSubsystemHeaderSize = 4;
  static constexpr uint32_t kCrcSize = 2;

  Result Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                uint8_t* buffer, uint32_t* length, CommandExchange& exchange) override;
  Result Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                const CommandExchange& exchange) override;
  // Packets carry no sequence number: a late reply to an earlier request
  // reads like one to this request. The reply is the first frame whose
  // command code (and for 0x4B subsystem and command) is the request's, or
  // that starts with a rejection code; frames before it are skipped.
  ReplySpan FindReply(const uint8_t* bytes, uint32_t size,
                      const CommandExchange& exchange) const override;

 private:
  static Result Rejection(uint8_t firstByte);
  static bool AnswersRequest(const uint8_t* frame, size_t size, const CommandExchange& exchange);
};

}  // namespace plx
