// Boot replies come from phones: the decoder stays inside the reply and the
// caller's buffer whatever the bytes are.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/boot_command.h"
#include "command/boot_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the capacity and the expected reply.
  const uint32_t capacity = data[0] % 16;
  plx::BootCommand command;
  command.name = "CMD";
  command.responseMode = data[1] & 1;
  command.responseName = (data[1] & 2) ? "ABC" : "";
  const std::vector<uint8_t> reply(data + 2, data + size);
  std::vector<uint8_t> out(capacity);
  uint32_t length = capacity;
  CommandResponse response = {0, out.data(), &length};
  plx::CommandExchange exchange;
  exchange.record = &command;
  plx::BootProtocol protocol;
  protocol.Decode(reply.data(), static_cast<uint32_t>(reply.size()), &response, exchange);
  if (length > capacity) __builtin_trap();
  return 0;
}
