// The words a plxctl client sends to the service of its directory: its own
// command line made fit for a process that runs elsewhere.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"

namespace plxctl {

class ServiceWords {
 public:
  // `args` (the words after the program's name, as parsed into `line`)
  // without those that choose the library or the lab, which are the
  // service's own, and with every file the line names (--lab-script FILE,
  // lab load FILE) made absolute: the service resolves a relative path in
  // its own working directory, not the client's.
  static std::vector<std::string> For(const std::vector<std::string>& args, const ParsedLine& line);
};

}  // namespace plxctl
