// The switching service is another program: its reply may come in any
// number of parts of any size. Received as the client does, into the
// 300-byte record and never past it, the status is read only once its word
// is in, and it is the word at offset 8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interface/storage_switch_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::ServiceRecord reply{};
  size_t received = 0;
  uint32_t status = 0;
  size_t at = 0;
  // Each part: one byte giving its length, then up to that many bytes.
  while (!plx::ServiceReplyStatus(reply, received, &status)) {
    if (at >= size) return 0;
    const size_t asked = data[at++];
    const size_t part = std::min({asked, size - at, reply.size() - received});
    if (part == 0) return 0;
    std::memcpy(reply.data() + received, data + at, part);
    at += part;
    received += part;
  }
  if (received < plx::kServiceStatusOffset + 4 || received > reply.size()) __builtin_trap();
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word |= uint32_t{reply[plx::kServiceStatusOffset + i]} << (8 * i);
  if (word != status) __builtin_trap();
  return 0;
}
