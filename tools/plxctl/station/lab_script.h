// Phones that come and go on the lab while `watch` runs, for demos and
// tests. One step a line, at milliseconds after the phones present at the
// start have been told:
//   500 plug 0.4 H100 2 [SERIAL]
//   1500 switch 0.4 5
//   2500 unplug 0.4
// Blank lines and lines from '#' on are skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.h"

namespace plxctl {

struct LabStep {
  uint32_t atMs = 0;
  std::string action;  // "plug", "unplug" or "switch"
  std::string port;
  std::string model;
  int mode = -1;
  std::string serial;
  int line = 0;
};

// A step the lab refused, with the lab's result code.
struct LabStepFailure {
  LabStep step;
  int result = 0;
};

class LabScript {
 public:
  LabScript() = default;
  ~LabScript();
  LabScript(const LabScript&) = delete;
  LabScript& operator=(const LabScript&) = delete;

  // False with a message naming the line for a text it cannot read.
  bool Load(const std::string& file, std::string& error);
  // Runs the steps from now on, on a thread of its own: the lab tells its
  // changes from the thread that makes them, and the library's callbacks
  // wait for the host's thread.
  void Start(const Library& library);
  void Stop();
  // The steps the lab refused since the last call.
  std::vector<LabStepFailure> TakeFailures();

 private:
  void RunDue(const Library& library, uint32_t elapsedMs);
  int RunStep(const Library& library, const LabStep& step) const;

  std::vector<LabStep> steps_;
  size_t next_ = 0;  // the script thread's own
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // guards failures_
  std::vector<LabStepFailure> failures_;
};

}  // namespace plxctl
