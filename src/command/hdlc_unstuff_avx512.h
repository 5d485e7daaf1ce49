// Unstuffing 64 bytes at a time with AVX-512: the escapes of a block are
// found from its mask of 0x7D bytes (in a run of them every other one acts),
// the bytes after them are XORed with 0x20, and the block is compressed to
// the bytes that are kept. Only on x86 processors with AVX-512 VBMI2 under
// an OS that saves the zmm state; Unstuff picks it at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/hdlc_framing.h"

namespace plx {

bool UnstuffAvx512Available();

// As UnstuffReference; only where UnstuffAvx512Available() holds.
UnstuffStatus UnstuffAvx512(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize);

}  // namespace plx
