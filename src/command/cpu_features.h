// What the framing and CRC fast paths may use on this processor. A vector
// extension counts only where the processor has it and the OS saves the
// registers it needs (XCR0 read by xgetbv): a processor with AVX-512 under
// an OS that saves only the ymm state must not run zmm code.
#pragma once

#include <cstdint>

namespace plx {

struct CpuFeatures {
  bool ssse3 = false;
  bool pclmul = false;  // PCLMULQDQ with SSE2
  bool avx2 = false;    // with the ymm state saved
  // AVX-512 F, BW, VL, VBMI and VBMI2 (byte permutes and byte compress on
  // ymm and zmm registers), with the zmm state saved.
  bool avx512Vbmi2 = false;
  bool vpclmulZmm = false;  // VPCLMULQDQ with AVX-512 F, with the zmm state saved

  // The raw words the features are read from.
  struct Cpuid {
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;  // leaf 7, subleaf 0
    uint32_t leaf7Ecx = 0;
  };
  // `xcr0` is only read where the OS has enabled xgetbv (leaf 1, OSXSAVE).
  static CpuFeatures FromCpuid(const Cpuid& words, uint64_t xcr0);

  // This processor and OS, read once.
  static const CpuFeatures& Host();
};

}  // namespace plx
