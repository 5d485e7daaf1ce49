// The R3X control path's status and reply records come from phones: the
// sizes they announce must never carry a copy past the reply or the buffer.
// The first byte splits the input into the status and the reply read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "interface/r3x_control_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = data[0] % size;
  const uint32_t capacity = data[1] * 16u;
  const std::span<const uint8_t> status(data + 2, split > 2 ? split - 2 : 0);
  const std::span<const uint8_t> records(data + split, size - split);
  plx::R3XControlRecords::Status parsed;
  if (!plx::R3XControlRecords::ParseStatus(status, &parsed)) return 0;
  const uint32_t count = plx::R3XControlRecords::FittingReplies(
      parsed, static_cast<uint32_t>(records.size()), capacity);
  if (plx::R3XControlRecords::TotalLength(parsed, count) > records.size() && count != 0)
    __builtin_trap();
  std::vector<uint8_t> out(capacity);
  uint32_t length = 0;
  plx::R3XControlRecords::Unpack(records, parsed, count, out, &length);
  if (length > capacity) __builtin_trap();
  return 0;
}
