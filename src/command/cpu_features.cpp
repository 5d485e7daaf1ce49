#include "command/cpu_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLX_CPUID 1
#include <cpuid.h>
#endif

namespace plx {
namespace {

// Leaf 1.
constexpr uint32_t kEcxPclmul = 1u << 1;
constexpr uint32_t kEcxSsse3 = 1u << 9;
constexpr uint32_t kEcxOsXsave = 1u << 27;
constexpr uint32_t kEcxAvx = 1u << 28;
constexpr uint32_t kEdxSse2 = 1u << 26;
// Leaf 7, subleaf 0.
constexpr uint32_t kEbxAvx2 = 1u << 5;
constexpr uint32_t kEbxAvx512F = 1u << 16;
constexpr uint32_t kEbxAvx512Bw = 1u << 30;
constexpr uint32_t kEbxAvx512Vl = 1u << 31;
constexpr uint32_t kEcxAvx512Vbmi = 1u << 1;
constexpr uint32_t kEcxAvx512Vbmi2 = 1u << 6;
constexpr uint32_t kEcxVpclmul = 1u << 10;
// XCR0: the register state the OS saves.
constexpr uint64_t kXcr0Ymm = 0x06;  // SSE and AVX
constexpr uint64_t kXcr0Zmm = 0xE6;  // also the opmasks and all of zmm0 to zmm31

constexpr bool Has(uint32_t word, uint32_t bits) { return (word & bits) == bits; }

#ifdef PLX_CPUID
uint64_t ReadXcr0() {
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

CpuFeatures Detect() {
  CpuFeatures::Cpuid words;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
  words.leaf1Ecx = ecx;
  words.leaf1Edx = edx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    words.leaf7Ebx = ebx;
    words.leaf7Ecx = ecx;
  }
  return CpuFeatures::FromCpuid(words, Has(words.leaf1Ecx, kEcxOsXsave) ? ReadXcr0() : 0);
}
#else
CpuFeatures Detect() { return {}; }
#endif

}  // namespace

CpuFeatures CpuFeatures::FromCpuid(const Cpuid& words, uint64_t xcr0) {
  CpuFeatures f;
  const bool sse2 = Has(words.leaf1Edx, kEdxSse2);
  f.ssse3 = sse2 && Has(words.leaf1Ecx, kEcxSsse3);
  f.pclmul = sse2 && Has(words.leaf1Ecx, kEcxPclmul);
  const bool osXsave = Has(words.leaf1Ecx, kEcxOsXsave);
  const bool ymmSaved = osXsave && (xcr0 & kXcr0Ymm) == kXcr0Ymm;
  const bool zmmSaved = osXsave && (xcr0 & kXcr0Zmm) == kXcr0Zmm;
  f.avx2 = ymmSaved && Has(words.leaf1Ecx, kEcxAvx) && Has(words.leaf7Ebx, kEbxAvx2);
  const bool avx512 = f.avx2 && zmmSaved && Has(words.leaf7Ebx, kEbxAvx512F);
  f.avx512Vbmi2 = avx512 && Has(words.leaf7Ebx, kEbxAvx512Bw | kEbxAvx512Vl) &&
                  Has(words.leaf7Ecx, kEcxAvx512Vbmi | kEcxAvx512Vbmi2);
  f.vpclmulZmm = avx512 && f.pclmul && Has(words.leaf7Ecx, kEcxVpclmul);
  return f;
}

const CpuFeatures& CpuFeatures::Host() {
  static const CpuFeatures features = Detect();
  return features;
}

}  // namespace plx
