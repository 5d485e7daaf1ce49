// The CRC-16/X-25 that framing uses on every diagnostic byte: carry-less
// multiplication on zmm or xmm registers where the processor and the OS
// allow it, else slicing by eight table lookups. Gives the same values as
// crc16_x25.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/crc16_x25.h"

namespace plx {

// The register after `size` more bytes, without the final inversion; the
// fastest way this processor has.
uint16_t Crc16X25Update(uint16_t state, const uint8_t* data, size_t size);

// The portable way: eight table lookups for eight bytes.
uint16_t Crc16X25UpdateSlicing(uint16_t state, const uint8_t* data, size_t size);

// One byte at a time through one table: the usual table CRC, kept as the
// baseline that the fast path is measured against.
uint16_t Crc16X25UpdateByteTable(uint16_t state, const uint8_t* data, size_t size);

inline uint16_t Crc16X25(const uint8_t* data, size_t size) {
  return static_cast<uint16_t>(~Crc16X25Update(kCrc16X25Init, data, size));
}

}  // namespace plx
