#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plx {

// Takes the fields of one command database line in column order. Every field
// ends with '|'; a field without its '|' reads as empty and leaves the rest
// of the line as it is, so every later field is empty too. Double quotes are
// dropped from each field.
class FieldReader {
 public:
  explicit FieldReader(std::string_view line) : rest_(line) {}

  std::string NextText();
  int32_t NextDecimal() { return Decimal(NextText()); }
  uint32_t NextHex() { return Hex(NextText()); }
  // A time-out column in milliseconds: a decimal whose negative values read
  // as 0, the "no time-out of its own" that gives the default. As an
  // unsigned wait a negative value would be weeks long.
  int32_t NextTimeout();

  // Blanks, an optional sign, digits up to the first other character; 0
  // without digits. Values beyond the type's range stop at its limit.
  static int32_t Decimal(std::string_view text);
  // The same with hexadecimal digits of either case and an optional 0x.
  static uint32_t Hex(std::string_view text);

 private:
  std::string_view rest_;  // views the caller's line, which outlives the reader
};

}  // namespace plx
