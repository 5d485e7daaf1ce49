#pragma once

#include <cstdint>

#include "command/protocol.h"

namespace plx {

// The boot commands' text frame: STX, the name, and in data mode 1 a record
// separator and the data, then ETX. A reply is read as one leading byte, the
// reply name, a separator (RS or ETX) and the rest, whose last byte is never
// data. A reply whose data is passed on is a whole frame, ETX included, that
// fits the caller's buffer.
class BootProtocol : public Protocol {
 public:
  static constexpr uint8_t kStx = 0x02;
  static constexpr uint8_t kEtx = 0x03;
  static constexpr uint8_t kRecordSeparator = 0x1E;

  // Notes the record in `exchange` whatever the result, so the reply of this
  // command is read against the command's own expectations.
  Result Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                uint8_t* buffer, uint32_t* length, CommandExchange& exchange) override;
  Result Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                const CommandExchange& exchange) override;
};

}  // namespace plx
