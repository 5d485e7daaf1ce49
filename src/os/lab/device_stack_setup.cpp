// Lab builds start on the lab: the machine of the lab file the start names,
// else the default machine with no phones. The port's side of the lab: it
// knows the lab and the port, and reports to the start what it did.
#include "os/device_stack_setup.h"

#include <optional>
#include <string>

#include "lab/lab_file_parser.h"
#include "lab/stack/lab_device_stack.h"
#include "os/device_stack.h"

namespace plx::os {

bool PrepareDeviceStack(const std::string& labFile, DeviceStackReport* report) {
  if (ActiveDevices() != nullptr) return true;
  lab::LabDeviceStack& lab = lab::SharedLab();
  if (!labFile.empty()) {
    std::string error;
    std::optional<lab::LabSpec> spec = lab::LabFileParser::ParseFile(labFile, &error);
    if (!spec) {
      report->error = "Lab file refused: " + error;
      return false;
    }
    lab.Load(*spec);
    report->info = "Lab loaded from (" + labFile + ")";
  }
  SetDevices(&lab);
  return true;
}

}  // namespace plx::os
