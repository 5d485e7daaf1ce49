// What a service offers its front ends (the local endpoint's clients and
// the station page): plxctl's commands run on the service's own station,
// and its history.
#pragma once

#include <string>
#include <vector>

#include "command_output.h"
#include "event_history.h"

namespace plxctl {

class StationBackend {
 public:
  virtual ~StationBackend() = default;
  // Runs one plxctl command line (its words after the program's name, as
  // `list --json` or `run 7 2 VERSION`) on the service's station, with the
  // output plxctl would print; the exit status plxctl would give. Safe to
  // call from many threads at once. Options that choose a library or a lab
  // (--dir, --lib, --lab) are the service's and are refused here.
  virtual int Run(const std::vector<std::string>& args, CommandOutput& output) = 0;
  // Arrivals, removals and the phones' activity, as the service saw them.
  // Record shapes ("event" tells which):
  //   arrival / removal: the record of `plxctl watch --json` for the event;
  //   activity: {"event": "activity", "deviceId": N, "state": "running" |
  //     "switching" | "done" | "failed", "command": the command line's
  //     first words, "code": the result code for "failed"}.
  virtual EventHistory& History() = 0;
};

}  // namespace plxctl
