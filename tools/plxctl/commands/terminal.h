// Colour for people at a terminal, plain text everywhere else (pipes,
// files, NO_COLOR set).
#pragma once

#include <string>

namespace plxctl {

enum class Colour { kNone, kBold, kDim, kRed, kGreen, kYellow, kCyan };

class Terminal {
 public:
  static bool StdoutIsTerminal();
  static bool StderrIsTerminal();
  // A console that takes no colour codes (an old Windows console): colours
  // are off from now on.
  static void SetPlain();
  // `text` in the colour when the stream is a terminal.
  static std::string Paint(const std::string& text, Colour colour, bool terminal);
  // A text from a phone or the library as it may be shown: control
  // characters (a line break, the start of a terminal's escape sequence)
  // become '?', so that it stays on its line and paints nothing.
  static std::string Printable(const std::string& text);
  // The columns `text` takes: one per character, UTF-8 sequences counted once.
  static size_t Width(const std::string& text);
};

}  // namespace plxctl
