#include "command/hdlc_stuff_ssse3.h"

#include <array>
#include <bit>

#include "command/cpu_features.h"
#include "command/hdlc_framing.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_STUFF_SSSE3 1
#include <immintrin.h>
#endif

namespace plx {

#ifdef PLX_STUFF_SSSE3
namespace {

constexpr size_t kHalf = 8;
constexpr size_t kVector = 16;
constexpr uint8_t kZeroLane = 0x80;  // a shuffle index that gives 0

// How eight bytes with flag or escape bytes at the set bits of the pattern
// spread out: where each output byte comes from, which output bytes are the
// escape, which are XORed with 0x20.
struct Spread {
  alignas(16) std::array<uint8_t, kVector> source{};
  alignas(16) std::array<uint8_t, kVector> escape{};
  alignas(16) std::array<uint8_t, kVector> flip{};
};

constexpr std::array<Spread, 256> MakeSpreads() {
  std::array<Spread, 256> spreads{};
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    Spread& s = spreads[pattern];
    s.source.fill(kZeroLane);
    size_t at = 0;
    for (uint8_t k = 0; k < kHalf; ++k) {
      s.source[at] = k;
      if ((pattern >> k) & 1) {
        s.escape[at++] = 0xFF;
        s.source[at] = k;
        s.flip[at] = kHdlcEscapeXor;
      }
      ++at;
    }
  }
  return spreads;
}

constexpr std::array<Spread, 256> kSpreads = MakeSpreads();

__attribute__((target("ssse3"))) inline __m128i Vector(const std::array<uint8_t, kVector>& a) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(a.data()));
}

// Stuffs the low eight bytes of `bytes`, whose special bytes are `pattern`;
// writes sixteen bytes and returns how many count.
__attribute__((target("ssse3"))) inline size_t StuffHalf(__m128i bytes, unsigned pattern,
                                                         uint8_t* out) {
  const Spread& s = kSpreads[pattern];
  const __m128i escape = Vector(s.escape);
  __m128i spread = _mm_shuffle_epi8(bytes, Vector(s.source));
  spread = _mm_or_si128(_mm_andnot_si128(escape, spread),
                        _mm_and_si128(escape, _mm_set1_epi8(static_cast<char>(kHdlcEscape))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(spread, Vector(s.flip)));
  return kHalf + std::popcount(pattern);
}

}  // namespace

bool StuffSsse3Available() { return CpuFeatures::Host().ssse3; }

__attribute__((target("ssse3"))) size_t StuffSsse3(const uint8_t* in, size_t size, uint8_t* out) {
  const __m128i flag = _mm_set1_epi8(static_cast<char>(kHdlcFlag));
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kHdlcEscape));
  size_t i = 0;
  size_t o = 0;
  // Each step writes sixteen bytes per eight taken, within the 2 * size of `out`.
  for (; i + kVector <= size; i += kVector) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, flag), _mm_cmpeq_epi8(bytes, escape))));
    if (special == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), bytes);
      o += kVector;
      continue;
    }
    o += StuffHalf(bytes, special & 0xFF, out + o);
    o += StuffHalf(_mm_srli_si128(bytes, kHalf), special >> kHalf, out + o);
  }
  return o + StuffReference(in + i, size - i, out + o);
}

#else

bool StuffSsse3Available() { return false; }

size_t StuffSsse3(const uint8_t* in, size_t size, uint8_t* out) {
  return StuffReference(in, size, out);
}

#endif

}  // namespace plx
