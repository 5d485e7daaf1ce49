#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plx {

// The phone's service table as it comes over TCP: a 32-bit length in
// network byte order, then that many bytes of text naming the phone's
// service ports as "#port". Both parts are the phone's word, unchecked.
class ServiceTableText {
 public:
  // What is read of the text at most: a table names a few ports, so a longer
  // length word is a broken phone, not a longer table.
  static constexpr uint32_t kLimit = 4096;
  static constexpr uint32_t kHighestPort = 65535;

  static uint32_t DecodeLength(const uint8_t (&word)[4]);
  // The bytes of text to read for a length word: at most kLimit.
  static uint32_t BoundedLength(uint32_t announced);
  // The ports named in `size` bytes of `text`, in order: a "#" followed by
  // decimal digits. A "#" without digits, or with a number that is 0 or
  // above kHighestPort, names none.
  static std::vector<uint32_t> Ports(const char* text, size_t size);
};

}  // namespace plx
