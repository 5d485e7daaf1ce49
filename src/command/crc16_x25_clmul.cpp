#include "command/crc16_x25_clmul.h"

#include "command/cpu_features.h"
#include "command/crc16_x25_fast.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_CRC_CLMUL 1
#include <immintrin.h>

#include "command/crc16_x25_fold.h"
#endif

namespace plx {

#ifdef PLX_CRC_CLMUL
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kStride = 4 * kBlock;  // four remainders in step

constexpr Crc16X25Fold kFar = Crc16X25Fold::By(kStride * 8);
constexpr Crc16X25Fold kNear = Crc16X25Fold::By(kBlock * 8);

#define PLX_TARGET_CLMUL __attribute__((target("pclmul,sse2")))

PLX_TARGET_CLMUL inline __m128i Multipliers(Crc16X25Fold fold) {
  return _mm_set_epi64x(static_cast<long long>(fold.high), static_cast<long long>(fold.low));
}

PLX_TARGET_CLMUL inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// `block` moved on by the multipliers' distance, plus `next`.
PLX_TARGET_CLMUL inline __m128i Fold(__m128i block, __m128i multipliers, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(block, multipliers, 0x00);
  const __m128i high = _mm_clmulepi64_si128(block, multipliers, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

}  // namespace

bool Crc16X25ClmulAvailable() { return CpuFeatures::Host().pclmul; }

PLX_TARGET_CLMUL uint16_t Crc16X25UpdateClmul(uint16_t state, const uint8_t* data, size_t size) {
  if (size < 2 * kStride) return Crc16X25UpdateSlicing(state, data, size);
  // Four remainders in named registers: as an array they would go through
  // memory at -O2. The register enters as the message's first 16 bits.
  __m128i x0 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(state));
  __m128i x1 = Load(data + kBlock);
  __m128i x2 = Load(data + 2 * kBlock);
  __m128i x3 = Load(data + 3 * kBlock);
  data += kStride;
  size -= kStride;
  const __m128i far = Multipliers(kFar);
  for (; size >= kStride; data += kStride, size -= kStride) {
    x0 = Fold(x0, far, Load(data));
    x1 = Fold(x1, far, Load(data + kBlock));
    x2 = Fold(x2, far, Load(data + 2 * kBlock));
    x3 = Fold(x3, far, Load(data + 3 * kBlock));
  }
  const __m128i near = Multipliers(kNear);
  __m128i rest = Fold(Fold(Fold(x0, near, x1), near, x2), near, x3);
  for (; size >= kBlock; data += kBlock, size -= kBlock) rest = Fold(rest, near, Load(data));
  // The remainder has the CRC of everything folded into it, from a register of 0.
  uint8_t folded[kBlock];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), rest);
  return Crc16X25UpdateSlicing(Crc16X25UpdateSlicing(0, folded, kBlock), data, size);
}

#else

bool Crc16X25ClmulAvailable() { return false; }

uint16_t Crc16X25UpdateClmul(uint16_t state, const uint8_t* data, size_t size) {
  return Crc16X25UpdateSlicing(state, data, size);
}

#endif

}  // namespace plx
