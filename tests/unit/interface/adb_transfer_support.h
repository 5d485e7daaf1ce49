// Byte helpers for the tests that talk to the lab's ADB and fastboot
// endpoints: the ADB messages the host sends and reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx::test {

using ByteString = std::vector<uint8_t>;

inline constexpr uint32_t kAdbConnect = 0x4E584E43;  // "CNXN"
inline constexpr uint32_t kAdbVersion = 0x01000000;
inline constexpr size_t kAdbHeaderSize = 24;

inline uint32_t Le32At(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The header of an ADB message with its payload's length, data check and magic.
inline ByteString AdbHeader(uint32_t command, uint32_t arg0, uint32_t arg1,
                            const std::string& payload) {
  uint32_t check = 0;
  for (unsigned char c : payload) check += c;
  ByteString header;
  for (uint32_t word :
       {command, arg0, arg1, static_cast<uint32_t>(payload.size()), check, command ^ 0xFFFFFFFFu}) {
    for (int shift = 0; shift < 32; shift += 8)
      header.push_back(static_cast<uint8_t>(word >> shift));
  }
  return header;
}

inline constexpr char kHostBanner[] = "host::";

inline ByteString Bytes(const std::string& text) { return ByteString(text.begin(), text.end()); }

}  // namespace plx::test
