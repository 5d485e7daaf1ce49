// Phones that come and go on the lab while `watch` runs, for demos and
// tests. One step a line, at milliseconds after the watch began:
//   500 plug 0.4 H100 2 [SERIAL]
//   1500 switch 0.4 5
//   2500 unplug 0.4
// Blank lines and lines from '#' on are skipped.
#pragma once

#include <cstdint>
#include <string>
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

class LabScript {
 public:
  // False with a message naming the line for a text it cannot read.
  bool Load(const std::string& file, std::string& error);
  // Runs the steps that are due at `elapsedMs`; the lab's result of each
  // failed one goes into `errors`.
  void RunDue(const Library& library, uint32_t elapsedMs, std::vector<std::string>& errors);
  bool Done() const { return next_ == steps_.size(); }

 private:
  std::vector<LabStep> steps_;
  size_t next_ = 0;
};

}  // namespace plxctl
