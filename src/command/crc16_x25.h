// CRC-16/X-25, the frame check sequence of HDLC-like framing: the reflected
// polynomial 0x8408, initial value 0xFFFF, result inverted. The plain
// bit-at-a-time version is the reference that the fast one is tested against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

inline constexpr uint16_t kCrc16X25Init = 0xFFFF;
inline constexpr uint16_t kCrc16X25Polynomial = 0x8408;
// What the CRC of a block followed by its own two CRC bytes (low first) gives.
inline constexpr uint16_t kCrc16X25GoodResidue = 0x0F47;

// The register after `size` more bytes, without the final inversion, so that
// a block can be fed in pieces.
uint16_t Crc16X25UpdateReference(uint16_t state, const uint8_t* data, size_t size);

// The finished CRC of one block.
inline uint16_t Crc16X25Reference(const uint8_t* data, size_t size) {
  return static_cast<uint16_t>(~Crc16X25UpdateReference(kCrc16X25Init, data, size));
}

}  // namespace plx
