#include "diag_frame.h"

#include <array>

namespace plx::lab {
namespace {

constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint16_t kCrcInit = 0xFFFF;
constexpr size_t kCrcSize = 2;

// Four bits at a time, as small firmware does it.
constexpr std::array<uint16_t, 16> kNibbleTable = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285,
                                                   0x6306, 0x7387, 0x8408, 0x9489, 0xA50A, 0xB58B,
                                                   0xC60C, 0xD68D, 0xE70E, 0xF78F};

void PutStuffed(Bytes& out, uint8_t b) {
  if (b == kDiagFlag || b == kEscape) {
    out.push_back(kEscape);
    out.push_back(b ^ kEscapeXor);
  } else {
    out.push_back(b);
  }
}

}  // namespace

uint16_t DiagCrc(const uint8_t* data, size_t size) {
  uint16_t crc = kCrcInit;
  for (size_t i = 0; i < size; ++i) {
    crc = static_cast<uint16_t>((crc >> 4) ^ kNibbleTable[(crc ^ data[i]) & 0x0F]);
    crc = static_cast<uint16_t>((crc >> 4) ^ kNibbleTable[(crc ^ (data[i] >> 4)) & 0x0F]);
  }
  return static_cast<uint16_t>(~crc);
}

Bytes DiagFrame(const Bytes& packet, DiagFrameOptions options) {
  uint16_t crc = DiagCrc(packet.data(), packet.size());
  if (options.corruptCrc) crc ^= 0x0001;
  Bytes out;
  out.reserve(2 * (packet.size() + kCrcSize) + 1);
  for (uint8_t b : packet) PutStuffed(out, b);
  PutStuffed(out, static_cast<uint8_t>(crc));
  PutStuffed(out, static_cast<uint8_t>(crc >> 8));
  if (options.closingFlag) out.push_back(kDiagFlag);
  return out;
}

std::optional<Bytes> DiagUnframe(const Bytes& body, bool* crcFailed) {
  *crcFailed = false;
  Bytes packet;
  packet.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != kEscape) {
      packet.push_back(body[i]);
    } else if (i + 1 < body.size()) {
      packet.push_back(body[++i] ^ kEscapeXor);
    } else {
      return std::nullopt;
    }
  }
  if (packet.size() < kCrcSize) return std::nullopt;
  const size_t size = packet.size() - kCrcSize;
  const uint16_t sent = static_cast<uint16_t>(packet[size] | (packet[size + 1] << 8));
  if (DiagCrc(packet.data(), size) != sent) {
    *crcFailed = true;
    return std::nullopt;
  }
  packet.resize(size);
  return packet;
}

}  // namespace plx::lab
