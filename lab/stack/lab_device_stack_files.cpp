// Device files and their handles: opening a device interface's path (or a
// file below it), finding a handle's file, closing, and the closed files
// that a call or a held request still uses.
#include <algorithm>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "os/port.h"

namespace plx::lab {
namespace {

constexpr uint32_t kErrorTooManyOpenFiles = 4;  // ERROR_TOO_MANY_OPEN_FILES

}  // namespace

std::vector<std::shared_ptr<LabDeviceStack::OpenFile>> LabDeviceStack::AllFiles() const {
  std::vector<std::shared_ptr<OpenFile>> all = files_.All();
  all.insert(all.end(), orphans_.begin(), orphans_.end());
  return all;
}

uint32_t LabDeviceStack::OpenFiles(const std::string& port, int usbInterface) {
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  for (const auto& file : files_.All()) {
    const LabDriver& driver = *file->driver;
    if (driver.OwnerPort() == port &&
        (usbInterface == LabFaults::kAnyInterface || driver.OwnerInterface() == usbInterface))
      ++count;
  }
  return count;
}

os::DeviceHandle LabDeviceStack::OpenDevice(const char* path, uint32_t access, uint32_t share,
                                            uint32_t creation, uint32_t flags) {
  if (path == nullptr || creation != os::kOpenExisting) {
    os::SetLastError(os::kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  std::string child;
  const DeviceInterfaceEntry* entry = FindEntry(path, &child);
  std::shared_ptr<LabDriver> driver = entry ? entry->driver : nullptr;
  if (driver && !child.empty()) driver = driver->OpenChild(child);
  if (!driver) {
    os::SetLastError(os::kErrorFileNotFound);
    return nullptr;
  }
  if (uint32_t error = faults_.OpenError(driver->OwnerPort(), driver->OwnerInterface())) {
    os::SetLastError(error);
    return nullptr;
  }
  // A serial port has one opener at a time, as on Windows; a closed handle
  // whose request the driver still holds keeps the port open.
  if (entry->driver->Serial() != nullptr) {
    DropSettledOrphans();
    auto sameDriver = [&](const std::shared_ptr<OpenFile>& file) {
      return file->driver == entry->driver;
    };
    bool open = std::any_of(orphans_.begin(), orphans_.end(), [&](const auto& file) {
      std::lock_guard hold(file->Lock().mutex);
      return sameDriver(file) && (!file->pending.empty() || file->waiters > 0);
    });
    for (const auto& file : files_.All()) open = open || sameDriver(file);
    if (open) {
      os::SetLastError(os::kErrorAccessDenied);
      return nullptr;
    }
  }
  auto file = std::make_shared<OpenFile>();
  file->driver = std::move(driver);
  file->overlapped = (flags & os::kFileFlagOverlapped) != 0;
  const uintptr_t number = files_.Add(std::move(file));
  if (number == 0) {
    os::SetLastError(kErrorTooManyOpenFiles);
    return nullptr;
  }
  return MakeToken<os::DeviceHandle>(number, kFileTag);
}

// A device interface's path, or a file below it ("<path>\BulkRead"), whose
// name goes to `child`.
const DeviceInterfaceEntry* LabDeviceStack::FindEntry(const char* path, std::string* child) {
  child->clear();
  if (const DeviceInterfaceEntry* entry = tree_.FindInterface(path)) return entry;
  const std::string_view whole(path);
  const size_t slash = whole.rfind('\\');
  if (slash == std::string_view::npos) return nullptr;
  const DeviceInterfaceEntry* entry = tree_.FindInterface(whole.substr(0, slash));
  if (entry != nullptr) *child = std::string(whole.substr(slash + 1));
  return entry;
}

// Any thread, no lock of the lab held.
std::shared_ptr<LabDeviceStack::OpenFile> LabDeviceStack::FindFile(os::DeviceHandle handle) const {
  return files_.Find(FileNumber(handle));
}

// With mutex_ held. An orphan goes once nothing can end into it any more:
// its driver holds nothing of it and no call still has it (none can find it
// again).
void LabDeviceStack::DropSettledOrphans() {
  std::erase_if(orphans_, [](const std::shared_ptr<OpenFile>& file) {
    std::lock_guard hold(file->Lock().mutex);
    return file->pending.empty() && file->waiters == 0 && file.use_count() == 1;
  });
}

// The handle goes at once; the file stays among the orphans while a call
// still has it or its driver still holds requests on it.
bool LabDeviceStack::CloseDevice(os::DeviceHandle handle) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard tree(mutex_);
    file = files_.Remove(FileNumber(handle));
    if (file == nullptr) return Fail(os::kErrorInvalidHandle);
    winUsb_.FileClosed(FileNumber(handle));
    orphans_.push_back(file);
  }
  {
    std::unique_lock lock(file->Lock().mutex);
    file->closed = true;
    file->Lock().changed.notify_all();
    EndPending(*file, false, lock);
  }
  file.reset();
  std::lock_guard tree(mutex_);
  DropSettledOrphans();
  return true;
}

}  // namespace plx::lab
