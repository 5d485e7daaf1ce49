#include "command/hdlc_framing_fast.h"

#include <bit>
#include <cstring>

#include "command/hdlc_stuff_avx512.h"
#include "command/hdlc_stuff_ssse3.h"
#include "command/hdlc_unstuff_avx512.h"

namespace plx {
namespace {

// The lowest mark is the first byte in memory only on little-endian machines.
static_assert(std::endian::native == std::endian::little);

constexpr size_t kWord = sizeof(uint64_t);
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// How far unstuffing goes byte by byte once it meets an escape.
constexpr size_t kDenseStretch = 4 * kWord;

// High bit set in the lowest byte that is zero (higher bytes may be marked
// falsely only above a true zero, so the lowest mark is exact).
inline uint64_t ZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// Marks the bytes equal to the flag or the escape; 0 when there are none.
inline uint64_t SpecialBytes(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, kWord);
  return ZeroBytes(w ^ (kOnes * kHdlcFlag)) | ZeroBytes(w ^ (kOnes * kHdlcEscape));
}

inline bool IsSpecial(uint8_t b) { return b == kHdlcFlag || b == kHdlcEscape; }

// The length of the run at `p` free of flag and escape bytes.
size_t PlainRun(const uint8_t* p, size_t size) {
  size_t i = 0;
  for (; i + kWord <= size; i += kWord) {
    if (uint64_t marks = SpecialBytes(p + i)) return i + std::countr_zero(marks) / 8;
  }
  while (i < size && !IsSpecial(p[i])) ++i;
  return i;
}

// The plain loop's step, for stretches dense in flag and escape bytes, where
// its branches are as cheap as anything.
inline size_t StuffByte(uint8_t b, uint8_t* out) {
  if (!IsSpecial(b)) {
    out[0] = b;
    return 1;
  }
  out[0] = kHdlcEscape;
  out[1] = b ^ kHdlcEscapeXor;
  return 2;
}

using StuffBytes = size_t (*)(const uint8_t*, size_t, uint8_t*);
using UnstuffBytes = UnstuffStatus (*)(const uint8_t*, size_t, uint8_t*, size_t*);

StuffBytes FastestStuff() {
  if (StuffAvx512Available()) return StuffAvx512;
  if (StuffSsse3Available()) return StuffSsse3;
  return StuffWords;
}

UnstuffBytes FastestUnstuff() { return UnstuffAvx512Available() ? UnstuffAvx512 : UnstuffWords; }

}  // namespace

size_t Stuff(const uint8_t* in, size_t size, uint8_t* out) {
  static const StuffBytes stuff = FastestStuff();
  return stuff(in, size, out);
}

UnstuffStatus Unstuff(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize) {
  static const UnstuffBytes unstuff = FastestUnstuff();
  return unstuff(in, size, out, outSize);
}

size_t StuffWords(const uint8_t* in, size_t size, uint8_t* out) {
  size_t i = 0;
  size_t o = 0;
  while (i + kWord <= size) {
    uint64_t w;
    std::memcpy(&w, in + i, kWord);
    if (SpecialBytes(in + i) == 0) {
      const size_t run = PlainRun(in + i, size - i);
      std::memcpy(out + o, in + i, run);
      i += run;
      o += run;
      continue;
    }
    // A word with flag or escape bytes goes byte by byte from a register,
    // so that the stores do not make the loop read its input again.
    for (size_t k = 0; k < kWord; ++k, w >>= 8) o += StuffByte(static_cast<uint8_t>(w), out + o);
    i += kWord;
  }
  while (i < size) o += StuffByte(in[i++], out + o);
  return o;
}

UnstuffStatus UnstuffWords(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize) {
  size_t i = 0;
  size_t o = 0;
  while (i < size) {
    if (i + kWord <= size && SpecialBytes(in + i) == 0) {
      const size_t run = PlainRun(in + i, size - i);
      std::memcpy(out + o, in + i, run);
      i += run;
      o += run;
      continue;
    }
    // A stretch byte by byte, as the plain loop does, before the next scan.
    const size_t dense = i + kDenseStretch <= size ? i + kDenseStretch : size;
    while (i < dense) {
      const uint8_t b = in[i++];
      if (b == kHdlcFlag) return UnstuffStatus::kFlagInside;
      if (b != kHdlcEscape) {
        out[o++] = b;
        continue;
      }
      if (i == size) return UnstuffStatus::kDanglingEscape;
      if (in[i] == kHdlcFlag) return UnstuffStatus::kFlagInside;
      out[o++] = in[i++] ^ kHdlcEscapeXor;
    }
  }
  *outSize = o;
  return UnstuffStatus::kOk;
}

}  // namespace plx
