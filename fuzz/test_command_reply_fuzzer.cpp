// Test-command replies come from phones: the DADU and R3X decoders must
// stay inside the reply and the response's buffer whatever the lengths in
// the reply say. The first byte picks the decoder and the capacity.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/dadu_protocol.h"
#include "command/r3x_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool dadu = (data[0] & 1) != 0;
  const uint32_t capacity = data[0] >> 1;
  const uint8_t sequence = data[1];
  std::vector<uint8_t> out(capacity);
  uint32_t length = capacity;
  CommandResponse response{0, out.data(), &length};
  plx::CommandExchange exchange;
  exchange.sequence = sequence;
  const auto replyLength = static_cast<uint32_t>(size - 2);
  if (dadu) {
    plx::DADUProtocol protocol(sequence);
    protocol.Decode(data + 2, replyLength, &response, exchange);
  } else {
    plx::R3XProtocol protocol(sequence);
    protocol.Decode(data + 2, replyLength, &response, exchange);
  }
  if (length > capacity) __builtin_trap();
  return 0;
}
