// Byte and text helpers shared by the USB topology queries: little-endian
// fields of the hub requests, ASCII case of paths and keys, and the UTF-16
// text that hubs and descriptors carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plx::usb_wire {

// Device paths, instance IDs, services and driver keys are ASCII (what the
// single-byte conversion cannot show is "?"): only A to Z change, whatever
// locale the host has set, and without a library call per character.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLower(std::string text);
bool EqualsNoCase(const std::string& a, const std::string& b);

inline uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// UTF-16LE to single-byte text, up to the first NUL or `units` code units.
std::string NarrowUtf16(const uint8_t* bytes, size_t units);

// A zeroed request buffer; empty when there is no memory for it.
std::unique_ptr<uint8_t[]> ZeroedBuffer(size_t size);

}  // namespace plx::usb_wire
