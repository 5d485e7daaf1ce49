// HDLC-like byte stuffing of diagnostic frames: 0x7E closes a frame, and a
// 0x7E or 0x7D inside it goes out as 0x7D followed by the byte XOR 0x20. The
// plain byte loops here are the reference for the fast versions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

inline constexpr uint8_t kHdlcFlag = 0x7E;
inline constexpr uint8_t kHdlcEscape = 0x7D;
inline constexpr uint8_t kHdlcEscapeXor = 0x20;

enum class UnstuffStatus {
  kOk,
  kFlagInside,      // a 0x7E before the end: the bytes hold more than one frame
  kDanglingEscape,  // the body ends in an escape with no byte after it
};

// The most bytes that stuffing `size` bytes can give.
constexpr size_t StuffedCapacity(size_t size) { return 2 * size; }

// Stuffs `size` bytes into `out`, which holds StuffedCapacity(size) bytes;
// returns the stuffed length.
size_t StuffReference(const uint8_t* in, size_t size, uint8_t* out);

// Unstuffs a frame body (the bytes before its closing flag) into `out`,
// which holds `size` bytes; `*outSize` receives the unstuffed length when the
// result is kOk.
UnstuffStatus UnstuffReference(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize);

}  // namespace plx
