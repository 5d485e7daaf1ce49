#pragma once

#include <cstdint>

#include "command/command_exchange.h"
#include "command/command_record.h"
#include "command/command_result_codes.h"
#include "command/reply_span.h"
#include "plx/plx_core.h"

namespace plx {

// Turns a command record and its data into a request frame, and a reply
// frame into the data the caller gets. The databases own their protocols.
class Protocol {
 public:
  Protocol() = default;
  virtual ~Protocol() = default;
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // `record` may be none (no command of that name); `data` may be null when
  // `dataLength` is 0. `length`: in, the buffer's capacity; out, the frame's
  // length on success. The encoder notes in `exchange` what the decode of
  // this command's reply needs.
  virtual Result Encode(const CommandRecord* record, const uint8_t* data, uint32_t dataLength,
                        uint8_t* buffer, uint32_t* length, CommandExchange& exchange) = 0;
  // `reply` holds `replyLength` received bytes; the decoded data goes to the
  // response's buffer, bounded by the capacity in *response->length.
  // A capacity of 0 asks for the reply's result alone: nothing is copied.
  virtual Result Decode(const uint8_t* reply, uint32_t replyLength, CommandResponse* response,
                        const CommandExchange& exchange) = 0;
  // Finds the command's reply in `size` bytes read. A framing that cannot
  // tell one reply from another takes what one read brought as the reply.
  virtual ReplySpan FindReply(const uint8_t* bytes, uint32_t size,
                              const CommandExchange& exchange) const {
    return {0, size, true};
  }
};

}  // namespace plx
