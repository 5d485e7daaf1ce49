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
  // `text` in the colour when the stream is a terminal.
  static std::string Paint(const std::string& text, Colour colour, bool terminal);
};

}  // namespace plxctl
