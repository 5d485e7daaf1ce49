// The stuffing loops that framing uses on every diagnostic byte: AVX-512 or
// SSSE3 where the processor and the OS allow it; else runs free of flag and
// escape bytes are found eight bytes at a time and copied whole. Same
// results as the reference loops of hdlc_framing.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/hdlc_framing.h"

namespace plx {

// The fastest ways this processor has.
size_t Stuff(const uint8_t* in, size_t size, uint8_t* out);
UnstuffStatus Unstuff(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize);

// The portable ways: eight bytes at a time.
size_t StuffWords(const uint8_t* in, size_t size, uint8_t* out);
UnstuffStatus UnstuffWords(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize);

}  // namespace plx
