// The AVX-512 byte operations of the framing loops, at the width that suits
// the build: zmm registers with 64-bit masks in 64-bit builds, ymm registers
// (AVX-512 VL) with 32-bit masks in 32-bit builds. A 32-bit build has no
// 64-bit general register, so a 64-bit mask moves between the mask and the
// general registers through memory, and the zmm loops ran there at a third
// of the speed of the ymm ones. Masks are numbers: bit k is byte k.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_AVX512_BYTES 1
#include <immintrin.h>

#define PLX_TARGET_AVX512_BYTES \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")))

namespace plx {

template <size_t kWidth>
struct Avx512Bytes;

template <>
struct Avx512Bytes<64> {
  using Vector = __m512i;
  using Mask = uint64_t;
  static constexpr size_t kSize = 64;

  PLX_TARGET_AVX512_BYTES static Vector Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  // The first `n` bytes, the rest zero; nothing past them is read.
  PLX_TARGET_AVX512_BYTES static Vector LoadFirst(const uint8_t* p, size_t n) {
    return _mm512_maskz_loadu_epi8(FirstBits(n), p);
  }
  PLX_TARGET_AVX512_BYTES static void Store(uint8_t* p, Vector v) { _mm512_storeu_si512(p, v); }
  // Writes nothing past the first `n` bytes.
  PLX_TARGET_AVX512_BYTES static void StoreFirst(uint8_t* p, size_t n, Vector v) {
    _mm512_mask_storeu_epi8(p, FirstBits(n), v);
  }
  PLX_TARGET_AVX512_BYTES static Vector Broadcast(uint8_t b) {
    return _mm512_set1_epi8(static_cast<char>(b));
  }
  PLX_TARGET_AVX512_BYTES static Mask Equal(Vector v, uint8_t b) {
    return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, Broadcast(b)));
  }
  // Byte k of the result is byte sources[k] of `v`. (Zero-masked, here and
  // below: the plain permute leaves GCC 12 warning of its own undefined
  // operand.)
  PLX_TARGET_AVX512_BYTES static Vector Permute(Vector sources, Vector v) {
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, sources, v);
  }
  // `b` where the mask is set, else `a`.
  PLX_TARGET_AVX512_BYTES static Vector Blend(Mask m, Vector a, Vector b) {
    return _mm512_mask_blend_epi8(m, a, b);
  }
  // `v` where the mask is set, else zero.
  PLX_TARGET_AVX512_BYTES static Vector Only(Mask m, Vector v) {
    return _mm512_maskz_mov_epi8(m, v);
  }
  PLX_TARGET_AVX512_BYTES static Vector Xor(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
  PLX_TARGET_AVX512_BYTES static Vector Add(Vector a, Vector b) { return _mm512_add_epi8(a, b); }
  // The bytes where the mask is set, packed at the start.
  PLX_TARGET_AVX512_BYTES static Vector Compress(Mask m, Vector v) {
    return _mm512_maskz_compress_epi8(m, v);
  }
  PLX_TARGET_AVX512_BYTES static Vector FromTable(const uint8_t* table) {
    return _mm512_loadu_si512(table);
  }
  static constexpr Mask FirstBits(size_t n) { return n >= kSize ? ~Mask{0} : (Mask{1} << n) - 1; }
  PLX_TARGET_AVX512_BYTES static size_t Count(Mask m) {
    return static_cast<size_t>(__builtin_popcountll(m));
  }
};

template <>
struct Avx512Bytes<32> {
  using Vector = __m256i;
  using Mask = uint32_t;
  static constexpr size_t kSize = 32;

  PLX_TARGET_AVX512_BYTES static Vector Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  PLX_TARGET_AVX512_BYTES static Vector LoadFirst(const uint8_t* p, size_t n) {
    return _mm256_maskz_loadu_epi8(FirstBits(n), p);
  }
  PLX_TARGET_AVX512_BYTES static void Store(uint8_t* p, Vector v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  PLX_TARGET_AVX512_BYTES static void StoreFirst(uint8_t* p, size_t n, Vector v) {
    _mm256_mask_storeu_epi8(p, FirstBits(n), v);
  }
  PLX_TARGET_AVX512_BYTES static Vector Broadcast(uint8_t b) {
    return _mm256_set1_epi8(static_cast<char>(b));
  }
  PLX_TARGET_AVX512_BYTES static Mask Equal(Vector v, uint8_t b) {
    return _cvtmask32_u32(_mm256_cmpeq_epi8_mask(v, Broadcast(b)));
  }
  PLX_TARGET_AVX512_BYTES static Vector Permute(Vector sources, Vector v) {
    return _mm256_maskz_permutexvar_epi8(~__mmask32{0}, sources, v);
  }
  PLX_TARGET_AVX512_BYTES static Vector Blend(Mask m, Vector a, Vector b) {
    return _mm256_mask_blend_epi8(m, a, b);
  }
  PLX_TARGET_AVX512_BYTES static Vector Only(Mask m, Vector v) {
    return _mm256_maskz_mov_epi8(m, v);
  }
  PLX_TARGET_AVX512_BYTES static Vector Xor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  PLX_TARGET_AVX512_BYTES static Vector Add(Vector a, Vector b) { return _mm256_add_epi8(a, b); }
  PLX_TARGET_AVX512_BYTES static Vector Compress(Mask m, Vector v) {
    return _mm256_maskz_compress_epi8(m, v);
  }
  PLX_TARGET_AVX512_BYTES static Vector FromTable(const uint8_t* table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table));
  }
  static constexpr Mask FirstBits(size_t n) { return n >= kSize ? ~Mask{0} : (Mask{1} << n) - 1; }
  PLX_TARGET_AVX512_BYTES static size_t Count(Mask m) {
    return static_cast<size_t>(__builtin_popcount(m));
  }
};

// The width of the build's general registers.
using FramingBytes = Avx512Bytes<sizeof(void*) == 8 ? 64 : 32>;

}  // namespace plx

#endif
