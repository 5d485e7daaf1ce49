// The multipliers of the carry-less CRC folds: a 128-bit block of the message,
// loaded little-endian, is moved `distance` bits further on by multiplying its
// low 64-bit lane by `low` and its high lane by `high` and adding (XOR) the
// two products. Worked out at compile time.
#pragma once

#include <cstdint>

namespace plx {

struct Crc16X25Fold {
  uint64_t low = 0;
  uint64_t high = 0;

  static constexpr Crc16X25Fold By(unsigned distance) {
    // In the block, bit t is the coefficient of x^(127-t), and the product of
    // two reflected lanes comes out one degree low, hence the -1.
    return {Reflected(PowerMod(distance + 64 - 1)), Reflected(PowerMod(distance - 1))};
  }

 private:
  // The generator without its reflection: x^16 + x^12 + x^5 + 1.
  static constexpr uint32_t kGenerator = 0x11021;

  // x^n mod the generator, in plain bit order (bit d is the coefficient of x^d).
  static constexpr uint32_t PowerMod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
      r <<= 1;
      if (r & 0x10000) r ^= kGenerator;
    }
    return r;
  }

  // A residue as the multiplier of a reflected 64-bit lane: bit j holds the
  // coefficient of x^(63-j).
  static constexpr uint64_t Reflected(uint32_t residue) {
    uint64_t out = 0;
    for (unsigned d = 0; d < 16; ++d)
      if (residue & (1u << d)) out |= uint64_t{1} << (63 - d);
    return out;
  }
};

}  // namespace plx
