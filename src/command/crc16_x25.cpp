#include "command/crc16_x25.h"

namespace plx {

uint16_t Crc16X25UpdateReference(uint16_t state, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    state ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      state = (state & 1) ? static_cast<uint16_t>((state >> 1) ^ kCrc16X25Polynomial)
                          : static_cast<uint16_t>(state >> 1);
    }
  }
  return state;
}

}  // namespace plx
