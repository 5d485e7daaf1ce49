// Which fast paths the processor's cpuid words and the OS's saved register
// state (XCR0) allow: the bits as the processors' manuals number them.
#include "command/cpu_features.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

// Leaf 1: ECX PCLMULQDQ 1, SSSE3 9, OSXSAVE 27, AVX 28; EDX SSE2 26.
constexpr uint32_t kLeaf1Ecx = (1u << 1) | (1u << 9) | (1u << 27) | (1u << 28);
constexpr uint32_t kLeaf1EcxNoOsXsave = kLeaf1Ecx & ~(1u << 27);
constexpr uint32_t kLeaf1Edx = 1u << 26;
// Leaf 7: EBX AVX2 5, AVX512F 16, AVX512BW 30, AVX512VL 31; ECX VBMI 1, VBMI2 6,
// VPCLMULQDQ 10.
constexpr uint32_t kLeaf7Ebx = (1u << 5) | (1u << 16) | (1u << 30) | (1u << 31);
constexpr uint32_t kLeaf7EbxNoVl = kLeaf7Ebx & ~(1u << 31);
constexpr uint32_t kLeaf7EbxAvx2Only = 1u << 5;
constexpr uint32_t kLeaf7Ecx = (1u << 1) | (1u << 6) | (1u << 10);
constexpr uint32_t kLeaf7EcxNoVbmi2 = kLeaf7Ecx & ~(1u << 6);
// XCR0: x87 and SSE; then AVX; then the opmasks and both zmm parts.
constexpr uint64_t kSseState = 0x03;
constexpr uint64_t kYmmState = 0x07;
constexpr uint64_t kZmmState = 0xE7;

struct FeatureCase {
  const char* name;
  CpuFeatures::Cpuid words;
  uint64_t xcr0;
  CpuFeatures expected;
};

const FeatureCase kCases[] = {
    {"everything, every state saved",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx},
     kZmmState,
     CpuFeatures{
         .ssse3 = true, .pclmul = true, .avx2 = true, .avx512Vbmi2 = true, .vpclmulZmm = true}},
    {"AVX-512 processor, OS saves only the ymm state",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx},
     kYmmState,
     CpuFeatures{.ssse3 = true, .pclmul = true, .avx2 = true}},
    {"AVX-512 processor, OS saves only the xmm state",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx},
     kSseState,
     CpuFeatures{.ssse3 = true, .pclmul = true}},
    {"OS without xgetbv: XCR0 is not to be trusted",
     {kLeaf1EcxNoOsXsave, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx},
     kZmmState,
     CpuFeatures{.ssse3 = true, .pclmul = true}},
    {"AVX2 with VPCLMULQDQ but no AVX-512",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7EbxAvx2Only, kLeaf7Ecx},
     kZmmState,
     CpuFeatures{.ssse3 = true, .pclmul = true, .avx2 = true}},
    {"AVX-512 without VBMI2: no byte compress",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7EcxNoVbmi2},
     kZmmState,
     CpuFeatures{.ssse3 = true, .pclmul = true, .avx2 = true, .vpclmulZmm = true}},
    {"AVX-512 without VL: no byte operations on ymm registers",
     {kLeaf1Ecx, kLeaf1Edx, kLeaf7EbxNoVl, kLeaf7Ecx},
     kZmmState,
     CpuFeatures{.ssse3 = true, .pclmul = true, .avx2 = true, .vpclmulZmm = true}},
    {"no SSE2", {kLeaf1Ecx, 0, 0, 0}, kZmmState, CpuFeatures{}},
};

TEST(CpuFeatures, AllowOnlyWhatTheProcessorHasAndTheOsSaves) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CpuFeatures f = CpuFeatures::FromCpuid(c.words, c.xcr0);
    EXPECT_EQ(f.ssse3, c.expected.ssse3);
    EXPECT_EQ(f.pclmul, c.expected.pclmul);
    EXPECT_EQ(f.avx2, c.expected.avx2);
    EXPECT_EQ(f.avx512Vbmi2, c.expected.avx512Vbmi2);
    EXPECT_EQ(f.vpclmulZmm, c.expected.vpclmulZmm);
  }
}

}  // namespace
}  // namespace plx
