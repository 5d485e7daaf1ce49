#include "command/field_reader.h"

#include <limits>

namespace plx {
namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c, int base) {
  int value = base;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Skips blanks and takes the sign; returns true for a minus sign.
bool TakeSign(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  text.remove_prefix(i);
  return negative;
}

// The magnitude of the leading digits, stopping at `limit`.
uint64_t TakeDigits(std::string_view text, int base, uint64_t limit) {
  uint64_t value = 0;
  for (char c : text) {
    const int digit = DigitValue(c, base);
    if (digit < 0) break;
    value = value * base + digit;
    if (value > limit) value = limit;
  }
  return value;
}

}  // namespace

std::string FieldReader::NextText() {
  const size_t end = rest_.find('|');
  if (end == std::string_view::npos) return {};
  std::string field;
  field.reserve(end);
  for (char c : rest_.substr(0, end)) {
    if (c != '"') field.push_back(c);
  }
  rest_.remove_prefix(end + 1);
  return field;
}

int32_t FieldReader::NextTimeout() {
  const int32_t timeout = NextDecimal();
  return timeout < 0 ? 0 : timeout;
}

int32_t FieldReader::Decimal(std::string_view text) {
  const bool negative = TakeSign(text);
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  const uint64_t magnitude = TakeDigits(text, 10, negative ? kMax + 1 : kMax);
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
}

uint32_t FieldReader::Hex(std::string_view text) {
  const bool negative = TakeSign(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      DigitValue(text[2], 16) >= 0) {
    text.remove_prefix(2);
  }
  const uint32_t magnitude =
      static_cast<uint32_t>(TakeDigits(text, 16, std::numeric_limits<uint32_t>::max()));
  // A minus sign wraps, as the C library's unsigned conversion does.
  return negative ? 0u - magnitude : magnitude;
}

}  // namespace plx
