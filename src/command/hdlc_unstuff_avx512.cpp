#include "command/hdlc_unstuff_avx512.h"

#include <algorithm>

#include "command/cpu_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_UNSTUFF_AVX512 1
#include <immintrin.h>
#endif

namespace plx {

#ifdef PLX_UNSTUFF_AVX512
namespace {

constexpr size_t kBlock = 64;
constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

#define PLX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))

// The first `n` bits, n <= 64.
constexpr uint64_t FirstBits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The 0x7D bytes of a block (bit k: byte k) that act as escapes: in a run
// of them every other one acts, from the run's first. Subtracting the runs
// from the odd bits with the runs' successors set leaves a run that starts
// on an odd bit clear and one that starts on an even bit set; XORing the odd
// bits back gives each run its acting bits.
constexpr uint64_t ActingEscapes(uint64_t escapes) {
  const uint64_t runs = (((escapes << 1) | kOddBits) - escapes) ^ kOddBits;
  return runs & escapes;
}

PLX_TARGET_AVX512 inline __mmask64 Equal(__m512i bytes, uint8_t value) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(value)));
}

}  // namespace

bool UnstuffAvx512Available() { return CpuFeatures::Host().avx512Vbmi2; }

PLX_TARGET_AVX512 UnstuffStatus UnstuffAvx512(const uint8_t* in, size_t size, uint8_t* out,
                                              size_t* outSize) {
  uint64_t carried = 0;
  size_t o = 0;
  // Loads and stores under masks, so that the last block stays within both
  // buffers too; a block keeps at most as many bytes as it takes.
  for (size_t i = 0; i < size; i += kBlock) {
    const size_t n = std::min(size - i, kBlock);
    const __m512i block = _mm512_maskz_loadu_epi8(FirstBits(n), in + i);
    // Wherever it stands, a flag before the end is reached before the end.
    const __mmask64 flags = Equal(block, kHdlcFlag);
    if (!_kortestz_mask64_u8(flags, flags)) return UnstuffStatus::kFlagInside;
    // A first byte taken as data after the previous block's last escape is
    // no escape itself.
    const uint64_t escapes = _cvtmask64_u64(Equal(block, kHdlcEscape)) & ~carried;
    const uint64_t acting = ActingEscapes(escapes);
    const uint64_t flipped = ((acting << 1) | carried) & FirstBits(n);
    const __m512i bytes =
        _mm512_xor_si512(block, _mm512_maskz_mov_epi8(flipped, _mm512_set1_epi8(kHdlcEscapeXor)));
    const uint64_t kept = FirstBits(n) & ~acting;
    const size_t keptSize = static_cast<size_t>(__builtin_popcountll(kept));
    _mm512_mask_storeu_epi8(out + o, FirstBits(keptSize), _mm512_maskz_compress_epi8(kept, bytes));
    o += keptSize;
    carried = (acting >> (n - 1)) & 1;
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
