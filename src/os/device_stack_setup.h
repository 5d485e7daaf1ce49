// How a build chooses its device stack when the library starts and none is
// active yet: the product uses the system's, the lab builds the lab's.
#pragma once

#include <string>

namespace plx::os {

// What became of the choice, for the start's log: the port reports, the
// caller writes the lines.
struct DeviceStackReport {
  std::string info;   // a line worth an information entry, or empty
  std::string error;  // why no device stack could be had, or empty
};

// Makes a device stack active when none is; false when none can be had.
// `labFile` is the lab file to start on (a full path; empty for the default
// machine); the product's stack ignores it. Called by the start on the host
// thread, under the start's lock.
bool PrepareDeviceStack(const std::string& labFile, DeviceStackReport* report);

}  // namespace plx::os
