// Diagnostic replies come from phones: the decoder must stay inside the
// bytes read and the response buffer, and the fast unstuffing and CRC must
// agree with the plain loops on whatever arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/crc16_x25.h"
#include "command/crc16_x25_fast.h"
#include "command/hdlc_framing.h"
#include "command/hdlc_framing_fast.h"
#include "command/qc_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the response buffer's capacity.
  const uint32_t capacity = data[0];
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;

  std::vector<uint8_t> buffer(capacity);
  uint32_t length = capacity;
  CommandResponse response{0, buffer.data(), &length};
  plx::QCProtocol protocol;
  plx::CommandExchange exchange;
  if (protocol.Decode(reply, static_cast<uint32_t>(replySize), &response, exchange) == plx::kOk &&
      length > capacity)
    __builtin_trap();

  std::vector<uint8_t> fast(replySize);
  std::vector<uint8_t> plain(replySize);
  size_t fastSize = 0;
  size_t plainSize = 0;
  const plx::UnstuffStatus fastStatus = plx::Unstuff(reply, replySize, fast.data(), &fastSize);
  const plx::UnstuffStatus plainStatus =
      plx::UnstuffReference(reply, replySize, plain.data(), &plainSize);
  if (fastStatus != plainStatus) __builtin_trap();
  if (fastStatus == plx::UnstuffStatus::kOk &&
      (fastSize != plainSize || !std::equal(fast.begin(), fast.begin() + fastSize, plain.begin())))
    __builtin_trap();
  if (plx::Crc16X25(reply, replySize) != plx::Crc16X25Reference(reply, replySize)) __builtin_trap();
  return 0;
}
