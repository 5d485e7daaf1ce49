#include "discovery/usb_wire.h"

#include <algorithm>
#include <new>

namespace plx::usb_wire {

std::string ToLower(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The library's single-byte code page keeps ASCII and shows every other
// character (a surrogate pair counting as one) as '?', the way the system's
// conversion marks what the code page cannot represent.
std::string NarrowUtf16(const uint8_t* bytes, size_t units) {
  std::string text;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t unit = Le16(bytes + 2 * i);
    if (unit == 0) break;
    const bool highSurrogate = unit >= 0xD800 && unit <= 0xDBFF;
    if (highSurrogate && i + 1 < units) {
      const uint16_t next = Le16(bytes + 2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;
    }
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

std::unique_ptr<uint8_t[]> ZeroedBuffer(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

}  // namespace plx::usb_wire
