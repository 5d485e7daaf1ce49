#include "interface/r3x_control_records.h"

#include <algorithm>
#include <cstring>

namespace plx {
namespace {

constexpr uint32_t kCountOffset = 1;
constexpr uint32_t kFirstSize = 2;

uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

bool R3XControlRecords::ParseStatus(std::span<const uint8_t> data, Status* status) {
  if (data.size() < kFirstSize) return false;
  status->waiting = data[kCountOffset];
  status->listed = std::min(status->waiting, kStatusSizes);
  if (data.size() < kFirstSize + 2 * status->listed) return false;
  for (uint32_t i = 0; i < status->listed; ++i)
    status->sizes[i] = GetBe16(&data[kFirstSize + 2 * i]);
  return true;
}

uint32_t R3XControlRecords::TotalLength(const Status& status, uint32_t count) {
  uint32_t total = kReadHeader;
  for (uint32_t i = 0; i < count && i < status.listed; ++i)
    total += kRecordHeader + status.sizes[i];
  return total;
}

uint32_t R3XControlRecords::FittingReplies(const Status& status, uint32_t room, uint32_t capacity) {
  uint32_t count = 0;
  uint32_t unpacked = 0;
  while (count < status.listed) {
    const uint32_t size = status.sizes[count];
    if (TotalLength(status, count + 1) > room || unpacked + size > capacity) break;
    unpacked += size;
    ++count;
  }
  return count;
}

bool R3XControlRecords::Unpack(std::span<const uint8_t> data, const Status& status, uint32_t count,
                               std::span<uint8_t> out, uint32_t* length) {
  *length = 0;
  size_t at = kReadHeader;
  for (uint32_t i = 0; i < count && i < status.listed; ++i) {
    if (at + kRecordHeader > data.size()) return false;
    const uint16_t size = GetBe16(&data[at]);
    at += kRecordHeader;
    if (size != status.sizes[i] || at + size > data.size() || *length + size > out.size())
      return false;
    // An empty record copies nothing: the buffer may be empty and `at` at the reply's end.
    if (size != 0) std::memcpy(out.data() + *length, data.data() + at, size);
    *length += size;
    at += size;
  }
  return true;
}

}  // namespace plx
