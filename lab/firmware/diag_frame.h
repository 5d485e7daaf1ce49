// The diagnostic port's framing as the phone's firmware does it: a packet,
// its CRC-16/X-25 (low byte first), HDLC-like stuffing and a closing 0x7E.
// The firmware keeps its own code for it, apart from the library's.
#pragma once

#include <cstdint>
#include <optional>

#include "lab/text_util.h"

namespace plx::lab {

inline constexpr uint8_t kDiagFlag = 0x7E;

// The frame check sequence of `size` bytes.
uint16_t DiagCrc(const uint8_t* data, size_t size);

struct DiagFrameOptions {
  bool corruptCrc = false;  // one bit of the CRC flipped
  bool closingFlag = true;
};

// The stuffed frame of one packet.
Bytes DiagFrame(const Bytes& packet, DiagFrameOptions options = {});

// The packet of a frame body (the bytes before its flag) whose CRC is good;
// none when the stuffing is broken, the body is shorter than a CRC, or the
// CRC is wrong (`crcFailed` tells the last apart).
std::optional<Bytes> DiagUnframe(const Bytes& body, bool* crcFailed);

}  // namespace plx::lab
