#include "core/module_directory.h"

#include <mutex>

#include "os/port.h"

namespace plx {
namespace {

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

std::string& Override() {
  static std::string directory;
  return directory;
}

}  // namespace

std::string GetModuleDirectory() {
  {
    std::lock_guard<std::mutex> lock(OverrideLock());
    if (!Override().empty()) return Override();
  }
  return os::ModuleDirectory();
}

void SetModuleDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  Override() = directory;
}

}  // namespace plx
