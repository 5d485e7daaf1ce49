#include "command/crc16_x25_clmul.h"

#include "command/crc16_x25_fast.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_CRC_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace plx {

#ifdef PLX_CRC_CLMUL
namespace {

// The generator without its reflection: x^16 + x^12 + x^5 + 1.
constexpr uint32_t kGenerator = 0x11021;
constexpr size_t kBlock = 16;
constexpr size_t kLanes = 4;

// x^n mod the generator, in plain bit order (bit d is the coefficient of x^d).
constexpr uint32_t PowerMod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= kGenerator;
  }
  return r;
}

// A residue as the multiplier of a reflected 64-bit lane: bit j holds the
// coefficient of x^(63-j).
constexpr uint64_t Reflected(uint32_t residue) {
  uint64_t out = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (residue & (1u << d)) out |= uint64_t{1} << (63 - d);
  return out;
}

// In a block loaded little-endian, bit t is the coefficient of x^(127-t); the
// product of two reflected lanes comes out one degree low, hence the -1. To
// move a block `distance` bits on, its first lane is multiplied by
// x^(distance+64) and its second by x^distance.
constexpr uint64_t FirstLane(unsigned distance) { return Reflected(PowerMod(distance + 64 - 1)); }
constexpr uint64_t SecondLane(unsigned distance) { return Reflected(PowerMod(distance - 1)); }

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i block, __m128i constants) {
  const __m128i first = _mm_clmulepi64_si128(block, constants, 0x00);
  const __m128i second = _mm_clmulepi64_si128(block, constants, 0x11);
  return _mm_xor_si128(first, second);
}

// Worked out at compile time: the lanes' multipliers for moving a block on by
// four blocks (the four remainders in step) and by one.
constexpr uint64_t kFarFirst = FirstLane(kLanes * kBlock * 8);
constexpr uint64_t kFarSecond = SecondLane(kLanes * kBlock * 8);
constexpr uint64_t kNearFirst = FirstLane(kBlock * 8);
constexpr uint64_t kNearSecond = SecondLane(kBlock * 8);

__attribute__((target("sse2"))) inline __m128i Constants(uint64_t first, uint64_t second) {
  return _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
}

inline __attribute__((target("sse2"))) __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool Crc16X25ClmulAvailable() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
}

__attribute__((target("pclmul,sse2"))) uint16_t Crc16X25UpdateClmul(uint16_t state,
                                                                    const uint8_t* data,
                                                                    size_t size) {
  if (size < kLanes * kBlock * 2) return Crc16X25UpdateSlicing(state, data, size);
  const __m128i far = Constants(kFarFirst, kFarSecond);
  const __m128i near = Constants(kNearFirst, kNearSecond);
  // The register enters as the message's first 16 bits, XORed in.
  __m128i lane[kLanes] = {_mm_xor_si128(Load(data), _mm_cvtsi32_si128(state)), Load(data + 16),
                          Load(data + 32), Load(data + 48)};
  data += kLanes * kBlock;
  size -= kLanes * kBlock;
  for (; size >= kLanes * kBlock; data += kLanes * kBlock, size -= kLanes * kBlock) {
    for (size_t i = 0; i < kLanes; ++i)
      lane[i] = _mm_xor_si128(Fold(lane[i], far), Load(data + i * kBlock));
  }
  __m128i rest = lane[0];
  for (size_t i = 1; i < kLanes; ++i) rest = _mm_xor_si128(Fold(rest, near), lane[i]);
  for (; size >= kBlock; data += kBlock, size -= kBlock)
    rest = _mm_xor_si128(Fold(rest, near), Load(data));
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
