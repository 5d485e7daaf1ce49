#include "interface/service_table_text.h"

#include <algorithm>

namespace plx {

uint32_t ServiceTableText::DecodeLength(const uint8_t (&word)[4]) {
  return static_cast<uint32_t>(word[0]) << 24 | static_cast<uint32_t>(word[1]) << 16 |
         static_cast<uint32_t>(word[2]) << 8 | word[3];
}

uint32_t ServiceTableText::BoundedLength(uint32_t announced) { return std::min(announced, kLimit); }

std::vector<uint32_t> ServiceTableText::Ports(const char* text, size_t size) {
  std::vector<uint32_t> ports;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '#') continue;
    uint32_t port = 0;
    size_t digit = i + 1;
    for (; digit < size && text[digit] >= '0' && text[digit] <= '9'; ++digit) {
      // Past the highest port the number only has to stay too big.
      if (port <= kHighestPort) port = port * 10 + static_cast<uint32_t>(text[digit] - '0');
    }
    if (digit > i + 1 && port != 0 && port <= kHighestPort) ports.push_back(port);
  }
  return ports;
}

}  // namespace plx
