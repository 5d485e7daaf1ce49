// What the phone says on the R3X control path: the status that lists the
// replies waiting and their sizes, and the reply read that carries them as
// records. Both come from the phone: every count and size in them is
// checked against the bytes that really came before anything is copied.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace plx {

class R3XControlRecords {
 public:
  // A status has room for this many sizes (its 8 bytes: one ignored, the
  // count, three 16-bit sizes).
  static constexpr uint32_t kStatusSizes = 3;
  static constexpr uint32_t kReadHeader = 4;    // skipped bytes before the first record
  static constexpr uint32_t kRecordHeader = 2;  // the record's 16-bit big-endian length

  struct Status {
    uint32_t waiting = 0;  // replies the phone says are waiting
    uint32_t listed = 0;   // sizes the status carries: up to kStatusSizes
    std::array<uint16_t, kStatusSizes> sizes{};
  };

  // Reads a status's data (after the transfer's count). False when it is
  // shorter than the count byte or than the sizes it lists.
  static bool ParseStatus(std::span<const uint8_t> data, Status* status);

  // How many of the listed replies, from the first, fit a read whose data
  // may be `room` bytes long and whose unpacked bytes `capacity`.
  static uint32_t FittingReplies(const Status& status, uint32_t room, uint32_t capacity);

  // The reply read's data length for the first `count` listed replies.
  static uint32_t TotalLength(const Status& status, uint32_t count);

  // Appends the records of the first `count` listed replies from the reply
  // read's data to `out`; `*length` receives the bytes stored. False when a
  // record's length differs from the size the status gave, or anything
  // would run past `data` or `out`.
  static bool Unpack(std::span<const uint8_t> data, const Status& status, uint32_t count,
                     std::span<uint8_t> out, uint32_t* length);
};

}  // namespace plx
