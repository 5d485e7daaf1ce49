#include "command/crc16_x25_fast.h"

#include <array>

#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_vpclmul.h"

namespace plx {
namespace {

constexpr size_t kSlices = 8;
using SliceTables = std::array<std::array<uint16_t, 256>, kSlices>;

// tables[k][b]: the register change of byte b followed by k zero bytes.
constexpr SliceTables MakeTables() {
  SliceTables tables{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t crc = static_cast<uint16_t>(b);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kCrc16X25Polynomial)
                      : static_cast<uint16_t>(crc >> 1);
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t prev = tables[k - 1][b];
      tables[k][b] = static_cast<uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
    }
  }
  return tables;
}

constexpr SliceTables kTables = MakeTables();

inline uint16_t ByteStep(uint16_t state, uint8_t byte) {
  return static_cast<uint16_t>((state >> 8) ^ kTables[0][(state ^ byte) & 0xFF]);
}

using CrcUpdate = uint16_t (*)(uint16_t, const uint8_t*, size_t);

CrcUpdate Fastest() {
  if (Crc16X25VpclmulAvailable()) return Crc16X25UpdateVpclmul;
  if (Crc16X25ClmulAvailable()) return Crc16X25UpdateClmul;
  return Crc16X25UpdateSlicing;
}

}  // namespace

uint16_t Crc16X25UpdateByteTable(uint16_t state, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) state = ByteStep(state, data[i]);
  return state;
}

uint16_t Crc16X25Update(uint16_t state, const uint8_t* data, size_t size) {
  static const CrcUpdate update = Fastest();
  return update(state, data, size);
}

uint16_t Crc16X25UpdateSlicing(uint16_t state, const uint8_t* data, size_t size) {
  const auto& t = kTables;
  while (size >= kSlices) {
    const unsigned x = state ^ (data[0] | (data[1] << 8));
    state = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^
                                  t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
    data += kSlices;
    size -= kSlices;
  }
  return Crc16X25UpdateByteTable(state, data, size);
}

}  // namespace plx
