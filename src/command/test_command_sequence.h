// The first sequence number of a test-command protocol object: a byte that
// differs from one object and one start to the next, so that a reply left
// over from another run rarely matches.
#pragma once

#include <cstdint>

namespace plx {

uint8_t FirstTestCommandSequence(const void* object);

}  // namespace plx
