// The built plxctl as a process that runs beside the test: a service, or a
// client to be killed mid-command. Its output is read as it comes, so that
// the test waits on what it printed rather than on time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plxctl_runner.h"

namespace plxctl::test {

class RunningPlxctl {
 public:
  // Long enough for a loaded 2-core machine; a hang still fails its test.
  static constexpr std::chrono::seconds kPatience{60};

  explicit RunningPlxctl(const std::vector<std::string>& args);
  // Kills a program still running (SIGKILL) and waits for it.
  ~RunningPlxctl();
  RunningPlxctl(const RunningPlxctl&) = delete;
  RunningPlxctl& operator=(const RunningPlxctl&) = delete;

  pid_t Pid() const { return pid_; }
  // Until `seen` holds of its stdout and stderr so far, or the output has
  // ended, or the patience ran out: whether it held.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& seen,
               std::chrono::seconds patience = kPatience);
  bool WaitForOut(const std::string& text, std::chrono::seconds patience = kPatience);
  std::string Out();
  void Signal(int signal);
  // Its end: what it printed and how it ended (SIGKILL after the patience).
  Outcome Wait(std::chrono::seconds patience = kPatience);

 private:
  void Read(int out, int err);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool ended_ = false;  // both pipes closed
  bool reaped_ = false;
  Outcome outcome_;
};

}  // namespace plxctl::test
