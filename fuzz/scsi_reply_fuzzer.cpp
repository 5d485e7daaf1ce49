// The pass-through record comes back from the storage driver with a byte
// count of the driver's own: whatever the count and the bytes, the reader
// stays inside the record, and it reports a status only when the count
// reaches the status byte, and then the byte the driver wrote there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interface/storage_switch_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t returned = 0;
  for (size_t i = 0; i < 4; ++i) returned |= uint32_t{data[i]} << (8 * i);
  // As the driver does: the request goes in, the bytes it returns overwrite it.
  plx::ScsiPassThrough reply = plx::MakeScsiSwitchRequest(returned >> 24);
  const size_t came = std::min(size - 4, reply.size());
  std::memcpy(reply.data(), data + 4, came);
  uint8_t status = 0;
  const bool read = plx::ScsiReplyStatus(reply, returned, &status);
  if (read != (returned > plx::kScsiStatusOffset)) __builtin_trap();
  if (read && status != reply[plx::kScsiStatusOffset]) __builtin_trap();
  return 0;
}
