#include "terminal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#define PLXCTL_ISATTY _isatty
#define PLXCTL_FILENO _fileno
#else
#include <unistd.h>
#define PLXCTL_ISATTY isatty
#define PLXCTL_FILENO fileno
#endif

namespace plxctl {
namespace {

std::atomic<bool> plain{false};

bool Wanted(FILE* stream) {
  if (plain) return false;
  const char* off = std::getenv("NO_COLOR");
  if (off != nullptr && off[0] != '\0') return false;
  return PLXCTL_ISATTY(PLXCTL_FILENO(stream)) != 0;
}

const char* Code(Colour colour) {
  switch (colour) {
    case Colour::kBold:
      return "\033[1m";
    case Colour::kDim:
      return "\033[2m";
    case Colour::kRed:
      return "\033[31m";
    case Colour::kGreen:
      return "\033[32m";
    case Colour::kYellow:
      return "\033[33m";
    case Colour::kCyan:
      return "\033[36m";
    case Colour::kNone:
      break;
  }
  return "";
}

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuation = 0x80;

}  // namespace

void Terminal::SetPlain() { plain = true; }

bool Terminal::StdoutIsTerminal() { return Wanted(stdout); }
bool Terminal::StderrIsTerminal() { return Wanted(stderr); }

std::string Terminal::Paint(const std::string& text, Colour colour, bool terminal) {
  if (!terminal || colour == Colour::kNone) return text;
  return std::string(Code(colour)) + text + "\033[0m";
}

std::string Terminal::Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete) c = '?';
  }
  return shown;
}

size_t Terminal::Width(const std::string& text) {
  size_t width = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & kContinuationMask) != kContinuation) ++width;
  }
  return width;
}

}  // namespace plxctl
