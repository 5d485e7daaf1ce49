#include "command/hdlc_stuff_avx512.h"

#include <algorithm>
#include <array>

#include "command/cpu_features.h"
#include "command/hdlc_framing.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_STUFF_AVX512 1
#include <immintrin.h>
#endif

namespace plx {

#ifdef PLX_STUFF_AVX512
namespace {

constexpr size_t kBlock = 64;
constexpr size_t kHalf = kBlock / 2;
// Each byte of a half gets two slots: the even one for its escape, the odd
// one for itself.
constexpr __mmask64 kEscapeSlots = 0x5555555555555555ULL;
constexpr __mmask64 kByteSlots = ~kEscapeSlots;

#define PLX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// The first `n` bits, n <= 64.
constexpr uint64_t FirstBits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

PLX_TARGET_AVX512 inline __mmask64 Special(__m512i bytes) {
  return _kor_mask64(_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(kHdlcFlag)),
                     _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(kHdlcEscape)));
}

// Where the slots of the low half come from: slot s from byte s / 2.
constexpr std::array<uint8_t, kBlock> MakeLowSlots() {
  std::array<uint8_t, kBlock> sources{};
  for (size_t s = 0; s < kBlock; ++s) sources[s] = static_cast<uint8_t>(s / 2);
  return sources;
}

alignas(kBlock) constexpr std::array<uint8_t, kBlock> kLowSlots = MakeLowSlots();

// Stuffs the first `n` bytes of the half of `block` that `sources` picks
// into `out`; returns how many bytes went out (2 * n at most).
PLX_TARGET_AVX512 inline size_t StuffHalf(__m512i block, __m512i sources, size_t n, uint8_t* out) {
  // Zero-masked: the plain permute leaves GCC 12 warning of its own undefined operand.
  const __m512i slots = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, sources, block);
  const __mmask64 taken = FirstBits(2 * n);
  const __mmask64 special = _kand_mask64(Special(slots), taken);
  const __m512i escaped =
      _mm512_mask_blend_epi8(kEscapeSlots, slots, _mm512_set1_epi8(kHdlcEscape));
  const __m512i flipped = _mm512_xor_si512(
      escaped,
      _mm512_maskz_mov_epi8(_kand_mask64(special, kByteSlots), _mm512_set1_epi8(kHdlcEscapeXor)));
  const __mmask64 kept =
      _kor_mask64(_kand_mask64(taken, kByteSlots), _kand_mask64(special, kEscapeSlots));
  const size_t size = static_cast<size_t>(__builtin_popcountll(_cvtmask64_u64(kept)));
  _mm512_mask_storeu_epi8(out, FirstBits(size), _mm512_maskz_compress_epi8(kept, flipped));
  return size;
}

// Stuffs the first `n` bytes of `block` (the rest are zero) into `out`;
// returns how many bytes went out.
PLX_TARGET_AVX512 inline size_t StuffBlock(__m512i block, size_t n, uint8_t* out) {
  const __m512i lowHalf = _mm512_load_si512(kLowSlots.data());
  const __mmask64 special = Special(block);
  if (_kortestz_mask64_u8(special, special)) {
    _mm512_mask_storeu_epi8(out, FirstBits(n), block);
    return n;
  }
  size_t size = StuffHalf(block, lowHalf, std::min(n, kHalf), out);
  if (n > kHalf) {
    const __m512i highHalf = _mm512_add_epi8(lowHalf, _mm512_set1_epi8(kHalf));
    size += StuffHalf(block, highHalf, n - kHalf, out + size);
  }
  return size;
}

}  // namespace

bool StuffAvx512Available() { return CpuFeatures::Host().avx512Vbmi2; }

// Whole blocks are loaded plainly: loaded under an all-ones mask, which GCC
// makes from the previous block's mask register, they chained one after the
// other and ran at half the speed. The last, short one is loaded under a mask
// that stays within the input. Each block writes at most twice its bytes, within
// the 2 * size of `out`.
PLX_TARGET_AVX512 size_t StuffAvx512(const uint8_t* in, size_t size, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + kBlock <= size; i += kBlock)
    o += StuffBlock(_mm512_loadu_si512(in + i), kBlock, out + o);
  if (i < size)
    o += StuffBlock(_mm512_maskz_loadu_epi8(FirstBits(size - i), in + i), size - i, out + o);
  return o;
}

#else

bool StuffAvx512Available() { return false; }

size_t StuffAvx512(const uint8_t* in, size_t size, uint8_t* out) {
  return StuffReference(in, size, out);
}

#endif

}  // namespace plx
