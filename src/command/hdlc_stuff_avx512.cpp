#include "command/hdlc_stuff_avx512.h"

#include <algorithm>
#include <array>

#include "command/avx512_bytes.h"
#include "command/cpu_features.h"
#include "command/hdlc_framing.h"

namespace plx {

#ifdef PLX_AVX512_BYTES
namespace {

using B = FramingBytes;
using Vector = B::Vector;
using Mask = B::Mask;

constexpr size_t kHalf = B::kSize / 2;
// Each byte of a half gets two slots: the even one for its escape, the odd
// one for itself.
constexpr Mask kEscapeSlots = static_cast<Mask>(0x5555555555555555ULL);
constexpr Mask kByteSlots = static_cast<Mask>(~kEscapeSlots);

// Where the slots of the low half come from: slot s from byte s / 2.
constexpr std::array<uint8_t, B::kSize> MakeLowSlots() {
  std::array<uint8_t, B::kSize> sources{};
  for (size_t s = 0; s < B::kSize; ++s) sources[s] = static_cast<uint8_t>(s / 2);
  return sources;
}

constexpr std::array<uint8_t, B::kSize> kLowSlots = MakeLowSlots();

PLX_TARGET_AVX512_BYTES inline Mask Special(Vector bytes) {
  return B::Equal(bytes, kHdlcFlag) | B::Equal(bytes, kHdlcEscape);
}

// Stuffs the half of `block` that `sources` picks, whose first `n` bytes are
// there and hold `specials` flag and escape bytes, into `out`; returns how
// many bytes went out. A whole half may store all of a vector: at most twice
// its bytes, within the 2 * size of the output.
PLX_TARGET_AVX512_BYTES inline size_t StuffHalf(Vector block, Vector sources, size_t n,
                                                size_t specials, uint8_t* out) {
  const Vector slots = B::Permute(sources, block);
  const Mask special = Special(slots);
  const Vector escaped = B::Blend(kEscapeSlots, slots, B::Broadcast(kHdlcEscape));
  const Vector flipped =
      B::Xor(escaped, B::Only(special & kByteSlots, B::Broadcast(kHdlcEscapeXor)));
  // The slots of the bytes that are not there come last, past the size.
  const Vector packed = B::Compress(kByteSlots | (special & kEscapeSlots), flipped);
  const size_t size = n + specials;
  if (n == kHalf)
    B::Store(out, packed);
  else
    B::StoreFirst(out, size, packed);
  return size;
}

// Stuffs the first `n` bytes of `block` (the rest are zero) into `out`;
// returns how many bytes went out.
PLX_TARGET_AVX512_BYTES inline size_t StuffBlock(Vector block, size_t n, uint8_t* out) {
  const Mask special = Special(block);
  if (special == 0) {
    if (n == B::kSize)
      B::Store(out, block);
    else
      B::StoreFirst(out, n, block);
    return n;
  }
  const Vector lowHalf = B::FromTable(kLowSlots.data());
  const Mask lowBits = B::FirstBits(kHalf);
  size_t size = StuffHalf(block, lowHalf, std::min(n, kHalf), B::Count(special & lowBits), out);
  if (n > kHalf) {
    const Vector highHalf = B::Add(lowHalf, B::Broadcast(kHalf));
    size += StuffHalf(block, highHalf, n - kHalf, B::Count(special >> kHalf), out + size);
  }
  return size;
}

}  // namespace

bool StuffAvx512Available() { return CpuFeatures::Host().avx512Vbmi2; }

// Whole blocks are loaded plainly: loaded under an all-ones mask, which GCC
// makes from the previous block's mask register, they chained one after the
// other and ran at half the speed. The last, short one is loaded under a mask
// that stays within the input.
PLX_TARGET_AVX512_BYTES size_t StuffAvx512(const uint8_t* in, size_t size, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + B::kSize <= size; i += B::kSize) o += StuffBlock(B::Load(in + i), B::kSize, out + o);
  if (i < size) o += StuffBlock(B::LoadFirst(in + i, size - i), size - i, out + o);
  return o;
}

#else

bool StuffAvx512Available() { return false; }

size_t StuffAvx512(const uint8_t* in, size_t size, uint8_t* out) {
  return StuffReference(in, size, out);
}

#endif

}  // namespace plx
