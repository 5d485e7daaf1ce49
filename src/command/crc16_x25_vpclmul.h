// CRC-16/X-25 by carry-less multiplication on zmm registers: four 512-bit
// remainders, 256 bytes a step, are folded into one 128-bit remainder that
// the table CRC finishes. Only on x86 processors with VPCLMULQDQ and
// AVX-512 under an OS that saves the zmm state; Crc16X25Update picks it at
// run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

bool Crc16X25VpclmulAvailable();

// The register after `size` more bytes, without the final inversion. Only
// where Crc16X25VpclmulAvailable() holds.
uint16_t Crc16X25UpdateVpclmul(uint16_t state, const uint8_t* data, size_t size);

}  // namespace plx
