// plxctl's command line: its words parsed into the options and the command
// chosen, the same for plxctl's own process and for the words a service's
// client sends, with the same usage errors and exit status 2.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "command_output.h"
#include "commands.h"

namespace plxctl {

enum class CommandName {
  kList,
  kWatch,
  kTree,
  kInfo,
  kSwitch,
  kRun,
  kRead,
  kWrite,
  kWait,
  kLab,
  kServe
};

struct ParsedLine {
  Options options;
  CommandName command = CommandName::kList;
  // --dir, --lib or --lab was given: the line chooses a library or a lab.
  bool choosesLibrary = false;
  // Help, the version or a usage error has been printed: the exit status.
  std::optional<int> ended;
};

class CommandLine {
 public:
  // `args`: the words after the program's name.
  static ParsedLine Parse(const std::vector<std::string>& args, CommandOutput& output);
  // Runs the command of a parsed line (not serve); its exit status.
  // `interrupted` ends a watch.
  static int Run(const ParsedLine& line, Commands& commands, const std::atomic<bool>& interrupted);
  // The error of a line that is not understood, with a JSON record under
  // --json; kExitUsage.
  static int UsageError(const std::string& message, bool json, CommandOutput& output);
};

}  // namespace plxctl
