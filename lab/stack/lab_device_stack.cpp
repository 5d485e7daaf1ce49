#include "lab/stack/lab_device_stack.h"

#include <cstring>

#include "lab/drivers/winusb_driver.h"
#include "lab/stack/handle_tokens.h"
#include "os/port.h"

// The stack's control and its system hooks. Its other jobs have files of
// their own: the device tree (lab_device_stack_tree.cpp), notifications
// (_notifications), files and handles (_files), I/O controls and transfers
// (_io), overlapped requests and their cancellation (_overlapped).
namespace plx::lab {
namespace {

constexpr char kWinUsbModuleName[] = "\\winusb.dll";
// The one module of the lab's stack, as a handle-like value.
const auto kWinUsbModule = reinterpret_cast<os::ModuleHandle>(uintptr_t{0x6A000});

}  // namespace

LabDeviceStack::LabDeviceStack()
    : machine_(tree_, faults_,
               [this](int id, uint64_t generation, int mode, uint32_t delayMs) {
                 StartSwitch(id, generation, mode, delayMs);
               }),
      files_(kNumberLimit),
      switchingService_(
          [this](const std::string& path, uint32_t mode) { return SwitchPhoneAt(path, mode); },
          [this](const std::string& path) {
            std::lock_guard lock(mutex_);
            return tree_.FindInterface(path) != nullptr;
          }) {
  machine_.Build(DefaultLabSpec());
}

LabDeviceStack::~LabDeviceStack() = default;

LabDeviceStack& SharedLab() {
  static LabDeviceStack* lab = [] {
    auto* made = new LabDeviceStack();
    os::SetTickSource([] { return SharedLab().TickCount(); });
    return made;
  }();
  return *lab;
}

uint32_t LabDeviceStack::TickCount() const {
  const uint32_t tick = os::SystemTickCount();
  const uint32_t step = tickStepMs_.load();
  return step > 1 ? tick - tick % step : tick;
}

// With mutex_ held, after drivers were marked gone: their requests end, and
// their waiting calls wake to see it.
void LabDeviceStack::AfterRemoval() {
  DropSettledOrphans();
  for (const auto& file : AllFiles()) {
    if (!file->driver->Gone()) continue;
    std::lock_guard hold(file->Lock().mutex);
    CompletePending(*file, os::kErrorDeviceNotConnected, false);
    file->Lock().changed.notify_all();
  }
  winUsb_.AfterRemoval();
  changed_.notify_all();
}

// --- Control -----------------------------------------------------------------

void LabDeviceStack::Load(const LabSpec& spec) {
  StopSwitchingService();
  SetTickStep(spec.tickStepMs);
  SetWinUsbInstalled(spec.winUsb);
  SetSystemVersion(kDefaultSystemMajor, kDefaultSystemMinor);
  {
    std::lock_guard lock(mutex_);
    LabChanges changes = machine_.Clear();
    faults_.Clear("");
    LabChanges built = machine_.Build(spec);
    changes.insert(changes.end(), built.begin(), built.end());
    Queue(changes);
    AfterRemoval();
  }
  SendQueued();
}

LabError LabDeviceStack::Plug(const std::string& port, const std::string& model, int mode,
                              const std::string& serial) {
  LabError error;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes;
    error = machine_.Plug(port, model, mode, serial, &changes);
    Queue(changes);
  }
  SendQueued();
  return error;
}

LabError LabDeviceStack::Unplug(const std::string& port) {
  LabError error;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes;
    error = machine_.Unplug(port, &changes);
    Queue(changes);
    AfterRemoval();
  }
  SendQueued();
  return error;
}

LabError LabDeviceStack::SwitchMode(const std::string& port, int mode) {
  int id = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    LabError error;
    PhoneState* phone = machine_.PhoneAt(port, &error);
    if (phone == nullptr) return error;
    if (phone->model->FindMode(mode) == nullptr) return LabError::kNoMode;
    id = phone->id;
    generation = phone->generation;
  }
  RunSwitch(id, generation, mode);
  return LabError::kOk;
}

// Called by a driver with its lock held (or with mutex_ held): takes no lock
// of the lab but the scheduler's.
void LabDeviceStack::StartSwitch(int phoneId, uint64_t generation, int mode, uint32_t delayMs) {
  scheduler_.After(delayMs,
                   [this, phoneId, generation, mode] { RunSwitch(phoneId, generation, mode); });
}

// As the service would find it: the phone whose device interface has the
// path, asked through its own function to switch.
bool LabDeviceStack::SwitchPhoneAt(const std::string& path, uint32_t mode) {
  std::lock_guard lock(mutex_);
  const DeviceInterfaceEntry* entry = tree_.FindInterface(path.c_str());
  if (entry == nullptr || entry->driver->Gone() || mode > 0xFF) return false;
  LabError error;
  PhoneState* phone = machine_.PhoneAt(entry->driver->OwnerPort(), &error);
  return phone != nullptr && machine_.RequestSwitch(*phone, static_cast<int>(mode));
}

bool LabDeviceStack::StartSwitchingService(ServiceAnswer answer, uint32_t status) {
  std::lock_guard lock(serviceMutex_);
  return switchingService_.Start(answer, status);
}

void LabDeviceStack::StopSwitchingService() {
  std::lock_guard lock(serviceMutex_);
  switchingService_.Stop();
}

uint32_t LabDeviceStack::SwitchingServiceRequests() {
  std::lock_guard lock(serviceMutex_);
  return switchingService_.Requests();
}

void LabDeviceStack::SetSystemVersion(uint32_t major, uint32_t minor) {
  systemMajor_ = major;
  systemMinor_ = minor;
}

// The phone comes back only once its removals are out, so that its arrivals
// never overtake them.
void LabDeviceStack::RunSwitch(int phoneId, uint64_t generation, int mode) {
  uint64_t next = 0;
  uint32_t awayMs = 0;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes = machine_.Disconnect(phoneId, generation);
    PhoneState* phone = machine_.Phone(phoneId);
    if (changes.empty() || phone == nullptr) return;
    Queue(changes);
    AfterRemoval();
    next = phone->generation;
    awayMs = phone->model->switchDelayMs;
  }
  SendQueued();
  scheduler_.After(awayMs, [this, phoneId, next, mode] {
    {
      std::lock_guard lock(mutex_);
      Queue(machine_.Reconnect(phoneId, next, mode));
    }
    SendQueued();
  });
}

// With mutex_ held, from the transfer that pulls the phone. The phone is off
// the bus now: its requests fail at once, as on Windows, however long the
// lab's thread takes to get to the removal messages queued behind others.
void LabDeviceStack::PullPhone(const std::string& port) {
  LabError error;
  PhoneState* phone = machine_.PhoneAt(port, &error);
  if (phone == nullptr) return;
  for (auto& [number, driver] : phone->drivers) {
    driver->MarkGone();
    std::lock_guard hold(driver->Lock().mutex);
    driver->Lock().changed.notify_all();
  }
  changed_.notify_all();
  // It is this phone that leaves: one plugged into the port by the time
  // the lab's thread comes to it stays.
  const int phoneId = phone->id;
  scheduler_.After(0, [this, port, phoneId] { UnplugPhone(port, phoneId); });
}

LabError LabDeviceStack::UnplugPhone(const std::string& port, int phoneId) {
  LabError error;
  {
    std::lock_guard lock(mutex_);
    const PhoneState* phone = machine_.PhoneAt(port, &error);
    if (phone == nullptr || phone->id != phoneId) return LabError::kPortEmpty;
    LabChanges changes;
    error = machine_.Unplug(port, &changes);
    Queue(changes);
    AfterRemoval();
  }
  SendQueued();
  return error;
}

void LabDeviceStack::AddFault(const Fault& fault) { faults_.Add(fault); }

// Requests that a driver held because of a fault may end now: their waits
// look again.
void LabDeviceStack::ClearFaults(const std::string& path) {
  std::lock_guard lock(mutex_);
  faults_.Clear(path);
  for (const auto& file : AllFiles()) {
    std::lock_guard hold(file->Lock().mutex);
    file->Lock().changed.notify_all();
  }
  changed_.notify_all();
}

// --- System -----------------------------------------------------------------

bool LabDeviceStack::GetSpecialFolderPath(int folder, char* path, uint32_t capacity) {
  if (path == nullptr || folder != os::kCsidlProgramFiles) return Fail(os::kErrorInvalidParameter);
  std::lock_guard lock(mutex_);
  const std::string& folderPath = machine_.ProgramFiles();
  if (folderPath.size() + 1 > capacity || folderPath.size() + 1 > os::kMaxPath)
    return Fail(os::kErrorInsufficientBuffer);
  std::memcpy(path, folderPath.c_str(), folderPath.size() + 1);
  return true;
}

bool LabDeviceStack::GetSystemVersion(uint32_t* major, uint32_t* minor) {
  if (major == nullptr || minor == nullptr) return Fail(os::kErrorInvalidParameter);
  *major = systemMajor_;
  *minor = systemMinor_;
  return true;
}

bool LabDeviceStack::GetSystemDirectory(char* path, uint32_t capacity) {
  if (path == nullptr) return Fail(os::kErrorInvalidParameter);
  std::lock_guard lock(mutex_);
  const std::string& directory = machine_.SystemDirectory();
  if (directory.size() + 1 > capacity) return Fail(os::kErrorInsufficientBuffer);
  std::memcpy(path, directory.c_str(), directory.size() + 1);
  return true;
}

// --- Modules and WinUSB ---------------------------------------------------------------

// Only the system directory's winusb.dll, and only while it is installed.
os::ModuleHandle LabDeviceStack::LoadModule(const char* path) {
  if (path == nullptr) {
    os::SetLastError(os::kErrorInvalidParameter);
    return nullptr;
  }
  std::string winUsb;
  {
    std::lock_guard lock(mutex_);
    winUsb = machine_.SystemDirectory() + kWinUsbModuleName;
  }
  if (!winUsbInstalled_.load() || !EqualsNoCase(path, winUsb)) {
    os::SetLastError(os::kErrorModNotFound);
    return nullptr;
  }
  return kWinUsbModule;
}

os::Procedure LabDeviceStack::GetProcedure(os::ModuleHandle module, const char* name) {
  os::Procedure procedure = module == kWinUsbModule ? os::WinUsbForwarder(name) : nullptr;
  if (procedure == nullptr) os::SetLastError(os::kErrorProcNotFound);
  return procedure;
}

// WinUSB binds only a file of its own driver opened for overlapped I/O.
bool LabDeviceStack::WinUsbInitialize(os::DeviceHandle file, os::WinUsbHandle* handle) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<OpenFile> open = FindFile(file);
  if (open == nullptr) return Fail(os::kErrorInvalidHandle);
  auto driver = std::dynamic_pointer_cast<WinUsbDriver>(open->driver);
  if (driver == nullptr) return Fail(os::kErrorInvalidFunction);
  if (!open->overlapped) return Fail(os::kErrorInvalidParameter);
  return winUsb_.Initialize(std::move(driver), FileNumber(file), handle);
}

bool LabDeviceStack::WinUsbFree(os::WinUsbHandle handle) {
  std::lock_guard lock(mutex_);
  return winUsb_.Free(handle);
}

bool LabDeviceStack::WinUsbGetCurrentAlternateSetting(os::WinUsbHandle handle, uint8_t* setting) {
  std::lock_guard lock(mutex_);
  return winUsb_.GetCurrentAlternateSetting(handle, setting);
}

bool LabDeviceStack::WinUsbQueryInterfaceSettings(os::WinUsbHandle handle, uint8_t alternateIndex,
                                                  os::UsbInterfaceDescriptor* descriptor) {
  std::lock_guard lock(mutex_);
  return winUsb_.QueryInterfaceSettings(handle, alternateIndex, descriptor);
}

bool LabDeviceStack::WinUsbQueryPipe(os::WinUsbHandle handle, uint8_t alternateIndex,
                                     uint8_t pipeIndex, os::WinUsbPipeInformation* information) {
  std::lock_guard lock(mutex_);
  return winUsb_.QueryPipe(handle, alternateIndex, pipeIndex, information);
}

bool LabDeviceStack::WinUsbSetPipePolicy(os::WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                                         uint32_t length, const void* value) {
  std::lock_guard lock(mutex_);
  return winUsb_.SetPipePolicy(handle, pipeId, policy, length, value);
}

bool LabDeviceStack::WinUsbReadPipe(os::WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer,
                                    uint32_t length, uint32_t* transferred,
                                    os::Overlapped* overlapped) {
  std::unique_lock lock(mutex_);
  return winUsb_.ReadPipe(handle, pipeId, buffer, length, transferred, overlapped, lock);
}

bool LabDeviceStack::WinUsbWritePipe(os::WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                                     uint32_t length, uint32_t* transferred,
                                     os::Overlapped* overlapped) {
  std::unique_lock lock(mutex_);
  return winUsb_.WritePipe(handle, pipeId, data, length, transferred, overlapped, lock);
}

bool LabDeviceStack::WinUsbGetOverlappedResult(os::WinUsbHandle handle, os::Overlapped* overlapped,
                                               uint32_t* transferred, bool wait) {
  std::unique_lock lock(mutex_);
  return winUsb_.GetOverlappedResult(handle, overlapped, transferred, wait, lock);
}

}  // namespace plx::lab
