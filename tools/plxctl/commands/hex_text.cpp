#include "hex_text.h"

#include <cctype>
#include <cstdio>

namespace plxctl {
namespace {

constexpr size_t kBytesPerLine = 16;

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Shown(uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.'; }

}  // namespace

std::optional<std::vector<uint8_t>> HexText::Parse(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool separator = c == ' ' || c == ':' || c == '\t';
    const bool prefix = high < 0 && c == '0' && at + 1 < text.size() &&
                        (text[at + 1] == 'x' || text[at + 1] == 'X');
    if (separator && high < 0) continue;
    if (prefix) {
      ++at;
      continue;
    }
    const int value = Digit(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::string HexText::Dump(const std::vector<uint8_t>& bytes) {
  std::string out;
  char cell[24];
  for (size_t line = 0; line < bytes.size(); line += kBytesPerLine) {
    std::snprintf(cell, sizeof cell, "%04zx  ", line);
    out += cell;
    std::string text;
    for (size_t i = 0; i < kBytesPerLine; ++i) {
      if (line + i < bytes.size()) {
        std::snprintf(cell, sizeof cell, "%02x ", bytes[line + i]);
        out += cell;
        text += Shown(bytes[line + i]);
      } else {
        out += "   ";
      }
      if (i == kBytesPerLine / 2 - 1) out += ' ';
    }
    out += " |" + text + "|\n";
  }
  return out;
}

std::string HexText::Plain(const std::vector<uint8_t>& bytes) {
  std::string out;
  char cell[4];
  for (uint8_t byte : bytes) {
    std::snprintf(cell, sizeof cell, "%02x", byte);
    out += cell;
  }
  return out;
}

std::string HexText::Printable(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t byte : bytes) out += Shown(byte);
  return out;
}

}  // namespace plxctl
