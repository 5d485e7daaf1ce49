// CRC-16/X-25 by carry-less multiplication: the message is folded 64 bytes
// at a time into four 128-bit remainders, which the table CRC finishes.
// Only on x86 processors with PCLMULQDQ; Crc16X25Update picks it at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

bool Crc16X25ClmulAvailable();

// The register after `size` more bytes, without the final inversion. Only
// where Crc16X25ClmulAvailable() holds.
uint16_t Crc16X25UpdateClmul(uint16_t state, const uint8_t* data, size_t size);

}  // namespace plx
