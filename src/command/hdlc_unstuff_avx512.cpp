#include "command/hdlc_unstuff_avx512.h"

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
// from the odd bits and the bits after each run, a run that starts on an odd
// bit leaves zeros and one that starts on an even bit borrows through to
// ones; XORing the odd bits back leaves every other bit of each run, from its
// first.
constexpr uint64_t ActingEscapes(uint64_t escapes) {
  const uint64_t runs = (((escapes << 1) | kOddBits) - escapes) ^ kOddBits;
  return runs & escapes;
}

PLX_TARGET_AVX512 inline __mmask64 Equal(__m512i bytes, uint8_t value) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(value)));
}

PLX_TARGET_AVX512 inline bool HasFlag(__m512i block) {
  const __mmask64 flags = Equal(block, kHdlcFlag);
  return !_kortestz_mask64_u8(flags, flags);
}

// Unstuffs the first `n` bytes of `block` (the rest are zero) into `out`;
// returns how many bytes are kept, at most n. `carried` is 1 when the first
// byte is taken as data after the previous block's last escape, and becomes
// 1 when this block's last byte is an escape.
PLX_TARGET_AVX512 inline size_t UnstuffBlock(__m512i block, size_t n, uint64_t& carried,
                                             uint8_t* out) {
  // Worked out both ways, with the first byte an escape or data, so that the
  // carry from block to block is a select, not a chain through the vector
  // compare.
  const uint64_t escapes = _cvtmask64_u64(Equal(block, kHdlcEscape));
  const uint64_t fresh = ActingEscapes(escapes);
  const uint64_t afterEscape = ActingEscapes(escapes & ~uint64_t{1});
  const uint64_t acting = carried != 0 ? afterEscape : fresh;
  const uint64_t flipped = ((acting << 1) | carried) & FirstBits(n);
  const __m512i bytes =
      _mm512_xor_si512(block, _mm512_maskz_mov_epi8(flipped, _mm512_set1_epi8(kHdlcEscapeXor)));
  const uint64_t kept = FirstBits(n) & ~acting;
  const size_t keptSize = static_cast<size_t>(__builtin_popcountll(kept));
  _mm512_mask_storeu_epi8(out, FirstBits(keptSize), _mm512_maskz_compress_epi8(kept, bytes));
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
PLX_TARGET_AVX512 UnstuffStatus UnstuffAvx512(const uint8_t* in, size_t size, uint8_t* out,
                                              size_t* outSize) {
  uint64_t carried = 0;
  size_t o = 0;
  size_t i = 0;
  for (; i + kBlock <= size; i += kBlock) {
    const __m512i block = _mm512_loadu_si512(in + i);
    if (HasFlag(block)) return UnstuffStatus::kFlagInside;
    o += UnstuffBlock(block, kBlock, carried, out + o);
  }
  if (i < size) {
    const __m512i block = _mm512_maskz_loadu_epi8(FirstBits(size - i), in + i);
    if (HasFlag(block)) return UnstuffStatus::kFlagInside;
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
