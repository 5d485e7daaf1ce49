// Byte stuffing sixteen bytes at a time with SSSE3: a word of eight bytes
// with flag or escape bytes is spread out by one byte shuffle from a table of
// the 256 patterns. Only on x86 processors with SSSE3; Stuff picks it at run
// time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

bool StuffSsse3Available();

// As StuffReference; only where StuffSsse3Available() holds.
size_t StuffSsse3(const uint8_t* in, size_t size, uint8_t* out);

}  // namespace plx
