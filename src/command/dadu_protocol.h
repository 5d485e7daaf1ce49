#pragma once

#include <atomic>
#include <cstdint>

#include "command/protocol.h"

namespace plx {

// The DADU test-command framing: a 12-byte big-endian header with a
// sequence number, the opcode and the payload length, then the payload.
// The reply repeats the sequence number and carries flags, a status byte
// and a payload of its own.
class DADUProtocol : public Protocol {
 public:
  static constexpr uint32_t kHeaderSize = 12;

  DADUProtocol();
  // Starts from a known sequence number: the next request carries `sequence` + 1.
  explicit DADUProtocol(uint8_t sequence) : sequence_(sequence) {}

  // Notes the request's sequence number in `exchange`.
  Result Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                uint8_t* buffer, uint32_t* length, CommandExchange& exchange) override;
  Result Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                const CommandExchange& exchange) override;

  uint8_t Sequence() const { return sequence_; }

 private:
  // Of the latest request; one more before each new one, modulo 256. Atomic:
  // the one database of the type encodes for every phone at once.
  std::atomic<uint8_t> sequence_;
};

}  // namespace plx
