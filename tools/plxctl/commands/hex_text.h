// Bytes as people type and read them: hexadecimal in, a dump with the text
// beside it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plxctl {

class HexText {
 public:
  // Pairs of hexadecimal digits; blanks, ':' and a leading "0x" are allowed
  // between bytes. None for anything else or an odd digit count.
  static std::optional<std::vector<uint8_t>> Parse(const std::string& text);
  // 16 bytes a line: offset, the bytes, and the printable ones as text.
  static std::string Dump(const std::vector<uint8_t>& bytes);
  // The bytes without separators, lower case.
  static std::string Plain(const std::vector<uint8_t>& bytes);
  // Printable ASCII as it is, everything else as '.'.
  static std::string Printable(const std::vector<uint8_t>& bytes);
};

}  // namespace plxctl
