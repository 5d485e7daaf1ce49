// Lab builds start on the lab: the machine that plx_core.ini names in
// [LAB] File (relative paths from the library's directory), else the default
// machine with no phones.
#include <string>

#include "core/log.h"
#include "core/module_directory.h"
#include "lab/stack/lab_device_stack.h"
#include "lab/lab_file_parser.h"
#include "os/device_stack.h"
#include "os/device_stack_setup.h"

namespace plx::os {
namespace {

constexpr char kLogTag[] = "lab";

bool IsAbsolute(const std::string& path) {
  return !path.empty() &&
         (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

}  // namespace

bool PrepareDeviceStack() {
  if (ActiveDevices() != nullptr) return true;
  lab::LabDeviceStack& lab = lab::SharedLab();
  std::string file;
  if (Supervisor::Instance().GetSettings().GetString("LAB", "File", file) == kOk && !file.empty()) {
    if (!IsAbsolute(file)) file = GetModuleDirectory() + file;
    std::string error;
    std::optional<lab::LabSpec> spec = lab::LabFileParser::ParseFile(file, &error);
    if (!spec) {
      PLX_LOG_ERROR(kNoDeviceId, "Lab file refused: %s", error.c_str());
      return false;
    }
    lab.Load(*spec);
    PLX_LOG_INFO(kNoDeviceId, "Lab loaded from (%s)", file.c_str());
  }
  SetDevices(&lab);
  return true;
}

}  // namespace plx::os
