// Runs the built plxctl as a person or a script would: with arguments, in a
// directory of the test's own, its output read through pipes or through a
// pseudo-terminal.
#pragma once

#include <string>
#include <vector>

namespace plxctl::test {

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

class PlxctlRunner {
 public:
  // stdout and stderr through pipes.
  static Outcome Run(const std::vector<std::string>& args);
  // stdout and stderr on a pseudo-terminal (both in `out`).
  static Outcome RunOnTerminal(const std::vector<std::string>& args);
  // A fresh library directory with the station's settings.
  static std::string MakeDirectory(const std::string& name, const std::string& settings);
  static std::string Example(const std::string& relative);
};

}  // namespace plxctl::test
