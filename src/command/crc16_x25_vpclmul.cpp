#include "command/crc16_x25_vpclmul.h"

#include "command/cpu_features.h"
#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_fast.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_CRC_VPCLMUL 1
#include <immintrin.h>

#include "command/crc16_x25_fold.h"
#endif

namespace plx {

#ifdef PLX_CRC_VPCLMUL
namespace {

constexpr size_t kBlock = 64;
constexpr size_t kStride = 4 * kBlock;  // four remainders in step
constexpr unsigned kLaneBits = 128;

constexpr Crc16X25Fold kFar = Crc16X25Fold::By(kStride * 8);
constexpr Crc16X25Fold kNear = Crc16X25Fold::By(kBlock * 8);
// The four 128-bit lanes of the last remainder, each moved on to the end of
// the last lane: by three lanes, two, one, and the last stays.
constexpr Crc16X25Fold kByThree = Crc16X25Fold::By(3 * kLaneBits);
constexpr Crc16X25Fold kByTwo = Crc16X25Fold::By(2 * kLaneBits);
constexpr Crc16X25Fold kByOne = Crc16X25Fold::By(kLaneBits);

#define PLX_TARGET_VPCLMUL __attribute__((target("avx512f,vpclmulqdq")))

PLX_TARGET_VPCLMUL inline __m512i Multipliers(Crc16X25Fold fold) {
  const auto low = static_cast<long long>(fold.low);
  const auto high = static_cast<long long>(fold.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

PLX_TARGET_VPCLMUL inline __m512i Load(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Each lane of `block` moved on by its multipliers' distance, plus `next`.
PLX_TARGET_VPCLMUL inline __m512i Fold(__m512i block, __m512i multipliers, __m512i next) {
  const __m512i low = _mm512_clmulepi64_epi128(block, multipliers, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(block, multipliers, 0x11);
  constexpr int kXorOfThree = 0x96;
  return _mm512_ternarylogic_epi64(low, high, next, kXorOfThree);
}

// The one 128-bit remainder of the four lanes, in every lane.
PLX_TARGET_VPCLMUL inline __m512i Narrow(__m512i x) {
  const __m512i multipliers = _mm512_set_epi64(0, 0, kByOne.high, kByOne.low, kByTwo.high,
                                               kByTwo.low, kByThree.high, kByThree.low);
  constexpr __mmask8 kLastLane = 0xC0;
  const __m512i folded = Fold(x, multipliers, _mm512_maskz_mov_epi64(kLastLane, x));
  // The sum of the lanes: halves swapped and added, then neighbours. (The
  // zero-masked shuffles, because the plain ones leave GCC 12 warning of
  // its own undefined operand.)
  constexpr __mmask8 kAll = 0xFF;
  constexpr int kSwapHalves = 0x4E;
  constexpr int kSwapNeighbours = 0xB1;
  const __m512i halves =
      _mm512_xor_si512(folded, _mm512_maskz_shuffle_i64x2(kAll, folded, folded, kSwapHalves));
  return _mm512_xor_si512(halves,
                          _mm512_maskz_shuffle_i64x2(kAll, halves, halves, kSwapNeighbours));
}

}  // namespace

bool Crc16X25VpclmulAvailable() { return CpuFeatures::Host().vpclmulZmm; }

PLX_TARGET_VPCLMUL uint16_t Crc16X25UpdateVpclmul(uint16_t state, const uint8_t* data,
                                                  size_t size) {
  if (size < kStride) return Crc16X25UpdateClmul(state, data, size);
  // Named registers, not an array, so that they stay in registers at -O2.
  // The register enters as the message's first 16 bits.
  __m512i x0 = _mm512_xor_si512(Load(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(state)));
  __m512i x1 = Load(data + kBlock);
  __m512i x2 = Load(data + 2 * kBlock);
  __m512i x3 = Load(data + 3 * kBlock);
  data += kStride;
  size -= kStride;
  const __m512i far = Multipliers(kFar);
  for (; size >= kStride; data += kStride, size -= kStride) {
    x0 = Fold(x0, far, Load(data));
    x1 = Fold(x1, far, Load(data + kBlock));
    x2 = Fold(x2, far, Load(data + 2 * kBlock));
    x3 = Fold(x3, far, Load(data + 3 * kBlock));
  }
  const __m512i near = Multipliers(kNear);
  __m512i rest = Fold(Fold(Fold(x0, near, x1), near, x2), near, x3);
  for (; size >= kBlock; data += kBlock, size -= kBlock) rest = Fold(rest, near, Load(data));
  // The remainder has the CRC of everything folded into it, from a register of 0.
  uint8_t folded[kBlock];
  _mm512_storeu_si512(folded, Narrow(rest));
  const uint16_t crc = Crc16X25UpdateSlicing(0, folded, kLaneBits / 8);
  return Crc16X25UpdateSlicing(crc, data, size);
}

#else

bool Crc16X25VpclmulAvailable() { return false; }

uint16_t Crc16X25UpdateVpclmul(uint16_t state, const uint8_t* data, size_t size) {
  return Crc16X25UpdateClmul(state, data, size);
}

#endif

}  // namespace plx
