// Byte stuffing 64 bytes at a time with AVX-512: a block free of flag and
// escape bytes is copied whole; otherwise each half of it is spread to two
// bytes per byte (the escape, the byte XOR 0x20) and compressed back to the
// bytes that go out. Only on x86 processors with AVX-512 VBMI2 under an OS
// that saves the zmm state; Stuff picks it at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

bool StuffAvx512Available();

// As StuffReference; only where StuffAvx512Available() holds.
size_t StuffAvx512(const uint8_t* in, size_t size, uint8_t* out);

}  // namespace plx
