// The service table comes from the phone: its length word never makes the
// reader take more than its bound, and every port it yields stands after a
// "#" in the bytes that were read and is a port number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "interface/service_table_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint8_t word[4];
  std::memcpy(word, data, sizeof word);
  const uint32_t announced = plx::ServiceTableText::DecodeLength(word);
  const uint32_t length = plx::ServiceTableText::BoundedLength(announced);
  if (length > plx::ServiceTableText::kLimit || length > announced) __builtin_trap();
  // As the reader does: a buffer of the bounded length, filled with what came.
  std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
  const size_t came = std::min<size_t>(size - 4, length);
  std::memcpy(text.data(), data + 4, came);
  const std::vector<uint32_t> ports = plx::ServiceTableText::Ports(text.data(), text.size());
  size_t marks = 0;
  for (char c : text) marks += c == '#';
  if (ports.size() > marks) __builtin_trap();
  for (uint32_t port : ports) {
    if (port == 0 || port > plx::ServiceTableText::kHighestPort) __builtin_trap();
  }
  return 0;
}
