// Runs the built plxctl as a person or a script would: with arguments, in a
// directory of the test's own, its output read through pipes or through a
// pseudo-terminal.
#pragma once

#include <string>
#include <vector>

namespace plxctl::test {

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// A signal for the program once `file` holds `text`: SIGINT is typed as
// Ctrl-C on the terminal, any other is sent.
struct Interruption {
  std::string file;
  std::string text;
  int signal = 0;
};

// A plxctl left running (a service, or a client beside it), its stdout and
// stderr in files.
struct Started {
  int pid = -1;
  std::string outFile;
  std::string errFile;
};

class PlxctlRunner {
 public:
  // A run still going after this long is killed (SIGKILL in `signal`), so
  // that a program that hangs fails its test instead of stalling the suite.
  static constexpr int kDeadlineSeconds = 30;

  // stdout and stderr through pipes.
  static Outcome Run(const std::vector<std::string>& args);
  // stdout and stderr on a pseudo-terminal (both in `out`).
  static Outcome RunOnTerminal(const std::vector<std::string>& args,
                               const Interruption& interruption = {});
  // Starts plxctl in `workingDirectory` (this process's when empty), its
  // output into `stem`.out and `stem`.err, without waiting for it.
  static Started Start(const std::vector<std::string>& args, const std::string& stem,
                       const std::string& workingDirectory = "");
  // Waits for a started plxctl; one still going after `seconds` is killed
  // (SIGKILL in `signal`). The outcome with the files' text.
  static Outcome Await(const Started& started, int seconds = kDeadlineSeconds);
  // A fresh library directory with the station's settings.
  static std::string MakeDirectory(const std::string& name, const std::string& settings);
  static std::string Example(const std::string& relative);
};

}  // namespace plxctl::test
