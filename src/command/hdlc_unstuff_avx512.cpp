#include "command/hdlc_unstuff_avx512.h"

#include "command/avx512_bytes.h"
#include "command/cpu_features.h"

namespace plx {

#ifdef PLX_AVX512_BYTES
namespace {

using B = FramingBytes;
using Vector = B::Vector;
using Mask = B::Mask;

constexpr Mask kOddBits = static_cast<Mask>(0xAAAAAAAAAAAAAAAAULL);

// The 0x7D bytes of a block that act as escapes: in a run of them every
// other one acts, from the run's first. Subtracting the runs from the odd
// bits and the bits after each run, a run that starts on an odd bit leaves
// zeros and one that starts on an even bit borrows through to ones; XORing
// the odd bits back leaves every other bit of each run, from its first.
constexpr Mask ActingEscapes(Mask escapes) {
  const Mask runs = static_cast<Mask>((((escapes << 1) | kOddBits) - escapes) ^ kOddBits);
  return runs & escapes;
}

// Unstuffs the first `n` bytes of `block` (the rest are zero) into `out`;
// returns how many bytes are kept, at most n, so that a whole block may
// store all of a vector within the output. `carried` is 1 when the first
// byte is taken as data after the previous block's last escape, and becomes
// 1 when this block's last byte is an escape.
PLX_TARGET_AVX512_BYTES inline size_t UnstuffBlock(Vector block, size_t n, Mask& carried,
                                                   uint8_t* out) {
  // Worked out both ways, with the first byte an escape or data, so that the
  // carry from block to block is a select, not a chain through the vector
  // compare.
  const Mask escapes = B::Equal(block, kHdlcEscape);
  // Most blocks of most replies hold no escape: copied as they are.
  if ((escapes | carried) == 0) {
    if (n == B::kSize)
      B::Store(out, block);
    else
      B::StoreFirst(out, n, block);
    return n;
  }
  const Mask fresh = ActingEscapes(escapes);
  const Mask afterEscape = ActingEscapes(escapes & ~Mask{1});
  const Mask acting = carried != 0 ? afterEscape : fresh;
  const Mask flipped = static_cast<Mask>((acting << 1) | carried) & B::FirstBits(n);
  const Vector bytes = B::Xor(block, B::Only(flipped, B::Broadcast(kHdlcEscapeXor)));
  const Mask kept = B::FirstBits(n) & ~acting;
  const Vector packed = B::Compress(kept, bytes);
  const size_t keptSize = B::Count(kept);
  if (n == B::kSize)
    B::Store(out, packed);
  else
    B::StoreFirst(out, keptSize, packed);
  carried = (acting >> (n - 1)) & 1;
  return keptSize;
}

}  // namespace

bool UnstuffAvx512Available() { return CpuFeatures::Host().avx512Vbmi2; }

// A flag before the end, wherever it stands, is reached before the end: it
// ends the loop at once. Whole blocks are loaded plainly: loaded under an
// all-ones mask, which GCC makes from the previous block's mask register,
// they chained one after the other. The last, short one is loaded under a
// mask that stays within the input.
PLX_TARGET_AVX512_BYTES UnstuffStatus UnstuffAvx512(const uint8_t* in, size_t size, uint8_t* out,
                                                    size_t* outSize) {
  Mask carried = 0;
  size_t o = 0;
  size_t i = 0;
  for (; i + B::kSize <= size; i += B::kSize) {
    const Vector block = B::Load(in + i);
    if (B::Equal(block, kHdlcFlag) != 0) return UnstuffStatus::kFlagInside;
    o += UnstuffBlock(block, B::kSize, carried, out + o);
  }
  if (i < size) {
    const Vector block = B::LoadFirst(in + i, size - i);
    if (B::Equal(block, kHdlcFlag) != 0) return UnstuffStatus::kFlagInside;
    o += UnstuffBlock(block, size - i, carried, out + o);
  }
  if (carried != 0) return UnstuffStatus::kDanglingEscape;
  *outSize = o;
  return UnstuffStatus::kOk;
}

#else

bool UnstuffAvx512Available() { return false; }

UnstuffStatus UnstuffAvx512(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize) {
  return UnstuffReference(in, size, out, outSize);
}

#endif

}  // namespace plx
