#include "terminal.h"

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

bool Wanted(FILE* stream) {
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

}  // namespace

bool Terminal::StdoutIsTerminal() { return Wanted(stdout); }
bool Terminal::StderrIsTerminal() { return Wanted(stderr); }

std::string Terminal::Paint(const std::string& text, Colour colour, bool terminal) {
  if (!terminal || colour == Colour::kNone) return text;
  return std::string(Code(colour)) + text + "\033[0m";
}

}  // namespace plxctl
