#include "lab/stack/lab_device_stack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

#include "lab/drivers/adb_driver.h"
#include "lab/drivers/winusb_driver.h"
#include "lab/stack/overlapped_record.h"
#include "os/port.h"

namespace plx::lab {
namespace {

constexpr uint32_t kLastProperty = 0x25;  // CM_DRP_MAX
constexpr uint32_t kPresentInterfaces = os::kDigcfPresent | os::kDigcfDeviceInterface;
constexpr uint32_t kPurgeFlags =
    os::kPurgeTxAbort | os::kPurgeRxAbort | os::kPurgeTxClear | os::kPurgeRxClear;
// Handle values are multiples of four, as on Windows; bit 2 tells a device
// information set from a device file, so that one never names the other.
constexpr unsigned kTokenShift = 3;
constexpr uintptr_t kFileTag = 0;
constexpr uintptr_t kSetTag = 4;
constexpr uintptr_t kTagMask = 7;
constexpr uintptr_t kNumberLimit = (UINTPTR_MAX >> kTokenShift) + 1;
constexpr uint32_t kErrorTooManyOpenFiles = 4;  // ERROR_TOO_MANY_OPEN_FILES
constexpr uint8_t kMaxParity = 4;
constexpr uint8_t kMaxStopBits = 2;
constexpr uint8_t kMinByteSize = 5;
constexpr uint8_t kMaxByteSize = 8;

constexpr char kWinUsbModuleName[] = "\\winusb.dll";
// The one module of the lab's stack, as a handle-like value.
const auto kWinUsbModule = reinterpret_cast<os::ModuleHandle>(uintptr_t{0x6A000});

// A handle value of `tag`'s kind, or its number (0 for a value of the
// other kind or none).
template <typename Handle>
Handle MakeToken(uintptr_t number, uintptr_t tag) {
  return reinterpret_cast<Handle>(number << kTokenShift | tag);
}

template <typename Handle>
uintptr_t TokenNumber(Handle handle, uintptr_t tag) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return (value & kTagMask) == tag ? value >> kTokenShift : 0;
}

uintptr_t FileNumber(os::DeviceHandle handle) { return TokenNumber(handle, kFileTag); }
uintptr_t SetNumber(os::DeviceInfoSet set) { return TokenNumber(set, kSetTag); }

bool Fail(uint32_t error) {
  os::SetLastError(error);
  return false;
}

}  // namespace

// Ends a blocking transfer when its handle is closed or it is cancelled;
// waits under the lock of the file's driver.
class LabDeviceStack::HandleWait : public WaitContext {
 public:
  HandleWait(std::unique_lock<std::mutex>& lock, const OpenFile& file, const RunningCall& call)
      : WaitContext(lock, file.Lock().changed), file_(file), call_(call) {}
  uint32_t AbortReason() const override {
    return file_.closed || call_.cancelled ? os::kErrorOperationAborted : 0;
  }

 private:
  const OpenFile& file_;
  const RunningCall& call_;
};

// Lists a request among its file's running calls while a thread runs it
// (the driver's lock held at both ends).
class LabDeviceStack::CallScope {
 public:
  CallScope(OpenFile& file, const os::Overlapped* overlapped) : file_(file), call_{overlapped} {
    file_.calls.push_back(&call_);
  }
  ~CallScope() { std::erase(file_.calls, &call_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  const RunningCall& Call() const { return call_; }

 private:
  OpenFile& file_;
  RunningCall call_;
};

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

// --- Control -----------------------------------------------------------------

std::vector<NotificationCenter::Message> LabDeviceStack::MessagesOf(const LabChanges& changes) {
  std::vector<NotificationCenter::Message> messages;
  for (const LabChange& change : changes) {
    std::vector<NotificationCenter::Message> more = notifications_.MessagesFor(change);
    messages.insert(messages.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return messages;
}

// The thread that changed the machine sends the messages of its change, in
// order, with no lock of the lab held: a window procedure may change the
// machine again meanwhile (as a host callback does that plugs a phone while
// the "usb" thread handles an arrival) and its messages go out at once from
// its own thread, as on Windows.
void LabDeviceStack::Send(const std::vector<NotificationCenter::Message>& messages) {
  for (const auto& message : messages) {
    {
      std::lock_guard lock(mutex_);
      if (!notifications_.Registered(message.registration)) continue;
    }
    if (message.event == os::kDbtDeviceArrival && !message.record.empty()) {
      lastArrivalSentNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
    }
    os::SendMessage(message.window, os::kWmDeviceChange, message.event, message.LParam());
  }
}

std::vector<std::shared_ptr<LabDeviceStack::OpenFile>> LabDeviceStack::AllFiles() const {
  std::vector<std::shared_ptr<OpenFile>> all = files_.All();
  all.insert(all.end(), orphans_.begin(), orphans_.end());
  return all;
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

void LabDeviceStack::Load(const LabSpec& spec) {
  StopSwitchingService();
  SetTickStep(spec.tickStepMs);
  SetWinUsbInstalled(spec.winUsb);
  SetSystemVersion(kDefaultSystemMajor, kDefaultSystemMinor);
  std::vector<NotificationCenter::Message> messages;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes = machine_.Clear();
    faults_.Clear("");
    LabChanges built = machine_.Build(spec);
    changes.insert(changes.end(), built.begin(), built.end());
    messages = MessagesOf(changes);
    AfterRemoval();
  }
  Send(messages);
}

LabError LabDeviceStack::Plug(const std::string& port, const std::string& model, int mode,
                              const std::string& serial) {
  LabError error;
  std::vector<NotificationCenter::Message> messages;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes;
    error = machine_.Plug(port, model, mode, serial, &changes);
    messages = MessagesOf(changes);
  }
  Send(messages);
  return error;
}

LabError LabDeviceStack::Unplug(const std::string& port) {
  LabError error;
  std::vector<NotificationCenter::Message> messages;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes;
    error = machine_.Unplug(port, &changes);
    messages = MessagesOf(changes);
    AfterRemoval();
  }
  Send(messages);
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
  std::vector<NotificationCenter::Message> messages;
  uint64_t next = 0;
  uint32_t awayMs = 0;
  {
    std::lock_guard lock(mutex_);
    LabChanges changes = machine_.Disconnect(phoneId, generation);
    PhoneState* phone = machine_.Phone(phoneId);
    if (changes.empty() || phone == nullptr) return;
    messages = MessagesOf(changes);
    AfterRemoval();
    next = phone->generation;
    awayMs = phone->model->switchDelayMs;
  }
  Send(messages);
  scheduler_.After(awayMs, [this, phoneId, next, mode] {
    std::vector<NotificationCenter::Message> arrivals;
    {
      std::lock_guard lock(mutex_);
      arrivals = MessagesOf(machine_.Reconnect(phoneId, next, mode));
    }
    Send(arrivals);
  });
}

// With mutex_ held, from the transfer that pulls the phone. The phone is off
// the bus now: its requests fail at once, as on Windows, however long the
// lab's thread takes to get to the removal messages queued behind others.
void LabDeviceStack::PullPhone(const std::string& port) {
  LabError error;
  if (PhoneState* phone = machine_.PhoneAt(port, &error)) {
    for (auto& [number, driver] : phone->drivers) {
      driver->MarkGone();
      std::lock_guard hold(driver->Lock().mutex);
      driver->Lock().changed.notify_all();
    }
    changed_.notify_all();
  }
  scheduler_.After(0, [this, port] { Unplug(port); });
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

template <typename Action>
LabError LabDeviceStack::OnPhoneSerial(const std::string& port, int usbInterface, Action action) {
  std::lock_guard lock(mutex_);
  LabError error;
  SerialPort* serial = machine_.SerialAt(port, usbInterface, &error);
  if (serial == nullptr) return error;
  std::lock_guard hold(serial->Lock().mutex);
  return action(*serial);
}

LabError LabDeviceStack::Respond(const std::string& port, int usbInterface, const Bytes& data) {
  return OnPhoneSerial(port, usbInterface, [&](SerialPort& serial) {
    serial.Deliver(data.data(), data.size());
    serial.Lock().changed.notify_all();
    return LabError::kOk;
  });
}

LabError LabDeviceStack::Script(const std::string& port, int usbInterface, Bytes expect,
                                Bytes reply) {
  return OnPhoneSerial(port, usbInterface, [&](SerialPort& serial) {
    serial.AddScript(std::move(expect), std::move(reply));
    return LabError::kOk;
  });
}

LabError LabDeviceStack::Received(const std::string& port, int usbInterface, size_t capacity,
                                  Bytes* data, size_t* needed) {
  return OnPhoneSerial(port, usbInterface, [&](SerialPort& serial) {
    *needed = serial.ReceivedSize();
    if (*needed > capacity) return LabError::kBufferTooSmall;
    *data = serial.TakeReceived();
    return LabError::kOk;
  });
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

uint32_t LabDeviceStack::HeldRequests(const std::string& port, int usbInterface) {
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  for (const auto& file : AllFiles()) {
    const LabDriver& driver = *file->driver;
    if (driver.OwnerPort() != port) continue;
    if (usbInterface != LabFaults::kAnyInterface && driver.OwnerInterface() != usbInterface)
      continue;
    std::lock_guard hold(file->Lock().mutex);
    count += static_cast<uint32_t>(file->pending.size()) + file->waiters;
  }
  return count;
}

bool LabDeviceStack::WaitIdle(uint32_t timeoutMs) { return scheduler_.WaitIdle(timeoutMs); }

// --- Notifications -------------------------------------------------------------

os::NotificationHandle LabDeviceStack::RegisterNotification(
    os::WindowHandle recipient, const os::DeviceBroadcastInterface* filter, uint32_t flags) {
  if (!os::IsWindow(recipient)) {
    os::SetLastError(os::kErrorInvalidWindowHandle);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  uint32_t error = 0;
  os::NotificationHandle handle = notifications_.Register(recipient, filter, flags, &error);
  if (handle == nullptr) os::SetLastError(error);
  return handle;
}

bool LabDeviceStack::UnregisterNotification(os::NotificationHandle handle) {
  std::lock_guard lock(mutex_);
  return notifications_.Unregister(handle) || Fail(os::kErrorInvalidHandle);
}

// --- Configuration manager -----------------------------------------------------

os::ConfigRet LabDeviceStack::LocateDevNode(os::DevInst* node, const char* instanceId,
                                            uint32_t flags) {
  if (node == nullptr) return os::kCrInvalidPointer;
  *node = 0;
  if (flags != os::kCmLocateDevnodeNormal) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  if (instanceId == nullptr || *instanceId == '\0') {
    *node = tree_.Root();
    return os::kCrSuccess;
  }
  if (std::strlen(instanceId) > os::kMaxDeviceIdLength) return os::kCrInvalidDeviceId;
  const DeviceNode* found = tree_.FindByInstanceId(instanceId);
  if (found == nullptr) return os::kCrNoSuchDevnode;
  *node = found->handle;
  return os::kCrSuccess;
}

os::ConfigRet LabDeviceStack::Relative(os::DevInst* out, os::DevInst node, uint32_t flags,
                                       int which) {
  enum { kParent, kChild, kSibling };
  if (out == nullptr) return os::kCrInvalidPointer;
  *out = 0;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  if (which == kParent) {
    *out = self->parent;
  } else if (which == kChild) {
    *out = self->children.empty() ? 0 : self->children.front();
  } else if (const DeviceNode* parent = tree_.Find(self->parent)) {
    auto it = std::find(parent->children.begin(), parent->children.end(), node);
    if (it != parent->children.end() && ++it != parent->children.end()) *out = *it;
  }
  return *out != 0 ? os::kCrSuccess : os::kCrNoSuchDevnode;
}

os::ConfigRet LabDeviceStack::GetParentNode(os::DevInst* parent, os::DevInst node, uint32_t flags) {
  return Relative(parent, node, flags, 0);
}

os::ConfigRet LabDeviceStack::GetChildNode(os::DevInst* child, os::DevInst node, uint32_t flags) {
  return Relative(child, node, flags, 1);
}

os::ConfigRet LabDeviceStack::GetSiblingNode(os::DevInst* sibling, os::DevInst node,
                                             uint32_t flags) {
  return Relative(sibling, node, flags, 2);
}

os::ConfigRet LabDeviceStack::GetDeviceId(os::DevInst node, char* buffer, uint32_t length,
                                          uint32_t flags) {
  if (buffer == nullptr) return os::kCrInvalidPointer;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  const std::string& id = self->instanceId;
  size_t copied = std::min<size_t>(id.size(), length);
  std::memcpy(buffer, id.data(), copied);
  if (id.size() > length) return os::kCrBufferSmall;
  if (id.size() < length) buffer[id.size()] = '\0';
  return os::kCrSuccess;
}

os::ConfigRet LabDeviceStack::GetDeviceIdSize(uint32_t* length, os::DevInst node, uint32_t flags) {
  if (length == nullptr) return os::kCrInvalidPointer;
  *length = 0;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  *length = static_cast<uint32_t>(self->instanceId.size());
  return os::kCrSuccess;
}

os::ConfigRet LabDeviceStack::GetNodeRegistryProperty(os::DevInst node, uint32_t property,
                                                      uint32_t* type, void* buffer,
                                                      uint32_t* length, uint32_t flags) {
  if (length == nullptr || (buffer == nullptr && *length != 0)) return os::kCrInvalidPointer;
  if (flags != 0) return os::kCrInvalidFlag;
  if (property < 1 || property > kLastProperty) return os::kCrInvalidProperty;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  auto it = self->properties.find(property);
  if (it == self->properties.end()) return os::kCrNoSuchValue;
  const RegistryValue& value = it->second;
  auto size = static_cast<uint32_t>(value.data.size());
  if (type != nullptr) *type = value.type;
  if (buffer == nullptr || *length < size) {
    *length = size;
    return os::kCrBufferSmall;
  }
  std::memcpy(buffer, value.data.data(), size);
  *length = size;
  return os::kCrSuccess;
}

// --- SetupAPI ---------------------------------------------------------------------

os::DeviceInfoSet LabDeviceStack::GetClassDevs(const os::Guid* classGuid, const char* enumerator,
                                               os::WindowHandle, uint32_t flags) {
  if (flags != kPresentInterfaces && flags != os::kDigcfDeviceInterface) {
    os::SetLastError(os::kErrorInvalidFlags);
    return nullptr;
  }
  if (classGuid == nullptr) {
    os::SetLastError(os::kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  os::DevInst only = 0;
  if (enumerator != nullptr && *enumerator != '\0') {
    const DeviceNode* node = tree_.FindByInstanceId(enumerator);
    if (node == nullptr) {
      os::SetLastError(os::kErrorNoSuchDevinst);
      return nullptr;
    }
    only = node->handle;
  }
  const std::vector<const DeviceInterfaceEntry*> entries = tree_.InterfacesOf(*classGuid, only);
  std::vector<SetMember> members;
  members.reserve(entries.size());
  for (const auto* entry : entries)
    members.push_back(SetMember{entry->path, entry->interfaceClass});
  uintptr_t id = nextSet_++;
  sets_[id] = std::move(members);
  return MakeToken<os::DeviceInfoSet>(id, kSetTag);
}

bool LabDeviceStack::EnumDeviceInterfaces(os::DeviceInfoSet set, const os::Guid& interfaceClass,
                                          uint32_t index, os::DeviceInterfaceData* data) {
  if (data == nullptr) return Fail(os::kErrorInvalidParameter);
  std::lock_guard lock(mutex_);
  auto it = sets_.find(SetNumber(set));
  if (it == sets_.end()) return Fail(os::kErrorInvalidHandle);
  // A set holds the interfaces of one class, so member `index` of that class
  // is the set's member `index`: no walk from the start for each index.
  const std::vector<SetMember>& members = it->second;
  if (index >= members.size() || !(members[index].interfaceClass == interfaceClass))
    return Fail(os::kErrorNoMoreItems);
  data->interfaceClass = interfaceClass;
  data->flags = os::kSpintActive;
  data->reserved = index + 1;
  return true;
}

bool LabDeviceStack::GetDeviceInterfaceDetail(os::DeviceInfoSet set,
                                              const os::DeviceInterfaceData& data, void* detail,
                                              uint32_t size, uint32_t* required) {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(SetNumber(set));
  if (it == sets_.end()) return Fail(os::kErrorInvalidHandle);
  if (data.reserved < 1 || data.reserved > it->second.size())
    return Fail(os::kErrorInvalidParameter);
  const std::string& path = it->second[data.reserved - 1].path;
  auto needed = static_cast<uint32_t>(os::kInterfaceDetailPathOffset + path.size() + 1);
  if (required != nullptr) *required = needed;
  if (detail == nullptr)
    return Fail(size == 0 ? os::kErrorInsufficientBuffer : os::kErrorInvalidUserBuffer);
  uint32_t cbSize = 0;
  if (size >= sizeof(cbSize)) std::memcpy(&cbSize, detail, sizeof(cbSize));
  if (size < os::kInterfaceDetailPathOffset + 1 || cbSize != os::kInterfaceDetailCbSize)
    return Fail(os::kErrorInvalidUserBuffer);
  if (size < needed) return Fail(os::kErrorInsufficientBuffer);
  std::memcpy(static_cast<char*>(detail) + os::kInterfaceDetailPathOffset, path.c_str(),
              path.size() + 1);
  return true;
}

bool LabDeviceStack::DestroyDeviceInfoList(os::DeviceInfoSet set) {
  std::lock_guard lock(mutex_);
  return sets_.erase(SetNumber(set)) != 0 || Fail(os::kErrorInvalidHandle);
}

// --- Device files -----------------------------------------------------------------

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

bool LabDeviceStack::Finish(const IoOutcome& outcome, uint32_t* bytes, os::Overlapped* overlapped) {
  if (bytes != nullptr) *bytes = outcome.error == 0 ? outcome.bytes : 0;
  if (overlapped != nullptr) CompleteRecord(overlapped, outcome.error, outcome.bytes);
  return outcome.error == 0 || Fail(outcome.error);
}

// A transfer that meets a pull fault takes the phone off the bus as it
// starts (no lock of the lab held; takes mutex_).
bool LabDeviceStack::PullsOnTransfer(const OpenFile& file, Transfer kind, uint32_t code) {
  const LabDriver& driver = *file.driver;
  if (kind == Transfer::kIoControl && !driver.IsTransfer(code)) return false;
  if (driver.Gone() || !faults_.TakePullOnTransfer(driver.OwnerPort(), driver.OwnerInterface()))
    return false;
  std::lock_guard tree(mutex_);
  PullPhone(driver.OwnerPort());
  return true;
}

// With the driver's lock held.
IoOutcome LabDeviceStack::Dispatch(OpenFile& file, const RunningCall& call, Transfer kind,
                                   const IoRequest& request, std::unique_lock<std::mutex>& lock) {
  LabDriver& driver = *file.driver;
  HandleWait wait(lock, file, call);
  if (driver.Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  const std::string& port = driver.OwnerPort();
  int usb = driver.OwnerInterface();
  if (kind != Transfer::kIoControl || driver.IsTransfer(request.code)) {
    if (uint32_t error = faults_.IoError(port, usb)) return IoOutcome::Fail(error);
  }
  SerialPort* serial = driver.Serial();
  if (kind == Transfer::kWrite && serial != nullptr && !file.overlapped) {
    if (std::optional<uint32_t> sent = faults_.WriteTimeoutAfter(port, usb))
      return serial->StalledWrite(request.in, request.inSize, *sent, wait);
  }
  if (faults_.NeverCompletes(port, usb)) {
    if (kind == Transfer::kWrite && serial != nullptr && !file.overlapped)
      return serial->StalledWrite(request.in, request.inSize, 0, wait);
    if (kind == Transfer::kIoControl) return driver.Unanswered(request, wait);
    if (kind != Transfer::kRead || serial == nullptr) return IoOutcome::Pending();
  }
  if (kind == Transfer::kWrite && serial != nullptr)
    serial->SetReplyFaults(faults_.DiagReplyFaults(port, usb));
  switch (kind) {
    case Transfer::kIoControl:
      return driver.IoControl(request, wait);
    case Transfer::kRead:
      return driver.Read(request.out, request.outSize, wait);
    case Transfer::kWrite:
      return driver.Write(request.in, request.inSize, wait);
  }
  return IoOutcome::Fail(os::kErrorInvalidFunction);
}

// As on Windows, a request on an Overlapped reads as running from its start
// (kernel32 sets Internal to STATUS_PENDING) and its event is reset; a
// request that the driver fails at once leaves both so: no event is set, and
// only the call's own result tells the failure. The transfer takes the lock
// of its driver alone (and the tree lock for a hub, before it).
bool LabDeviceStack::Run(os::DeviceHandle handle, Transfer kind, const IoRequest& request,
                         uint32_t* bytes, os::Overlapped* overlapped) {
  if (bytes != nullptr) *bytes = 0;
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  if (overlapped != nullptr) StartRecord(overlapped);
  const bool pulled = PullsOnTransfer(*file, kind, request.code);
  std::unique_lock tree(mutex_, std::defer_lock);
  if (file->driver->ReadsTopology()) tree.lock();
  std::unique_lock lock(file->Lock().mutex);
  const CallScope scope(*file, overlapped);
  IoOutcome outcome =
      pulled ? IoOutcome::Pending() : Dispatch(*file, scope.Call(), kind, request, lock);
  if (tree.owns_lock()) tree.unlock();
  if (!outcome.pending) {
    if (outcome.error != 0) return Fail(outcome.error);
    return Finish(outcome, bytes, overlapped);
  }
  if (file->overlapped && overlapped != nullptr) return KeepPending(*file, overlapped);
  return AwaitDriver(*file, scope.Call(), bytes, overlapped, lock);
}

// The driver keeps the request (its lock held). One whose device went or
// whose handle was closed while it started ends as the removal or the close
// would have ended it, had it been kept before.
bool LabDeviceStack::KeepPending(OpenFile& file, os::Overlapped* overlapped) {
  if (file.driver->Gone()) {
    Finish(IoOutcome::Fail(os::kErrorDeviceNotConnected), nullptr, overlapped);
  } else if (file.closed && !HoldsRequests(file)) {
    Finish(IoOutcome::Fail(os::kErrorOperationAborted), nullptr, overlapped);
  } else {
    file.pending.push_back(PendingIo{overlapped, std::this_thread::get_id()});
  }
  return Fail(os::kErrorIoPending);
}

// A synchronous handle waits for the driver, however long it takes: until
// the device goes, the handle is closed (unless the driver holds its
// requests past a close), or the driver lets the request go.
bool LabDeviceStack::AwaitDriver(OpenFile& file, const RunningCall& call, uint32_t* bytes,
                                 os::Overlapped* overlapped, std::unique_lock<std::mutex>& lock) {
  HandleWait wait(lock, file, call);
  const uint64_t releases = file.releases;
  ++file.waiters;
  uint32_t error = 0;
  while (error == 0) {
    if (file.driver->Gone()) {
      error = os::kErrorDeviceNotConnected;
    } else if (file.releases != releases) {
      error = os::kErrorOperationAborted;
    } else if (!HoldsRequests(file)) {
      error = wait.AbortReason();
    }
    if (error == 0) wait.changed.wait(lock);
  }
  --file.waiters;
  return Finish(IoOutcome::Fail(error), bytes, overlapped);
}

bool LabDeviceStack::IoControl(os::DeviceHandle handle, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                               os::Overlapped* overlapped) {
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0))
    return Fail(os::kErrorInvalidParameter);
  // Buffered I/O: the driver sees a copy of the input, so that the caller
  // may pass one buffer as both.
  const auto* bytes = static_cast<const uint8_t*>(in);
  Bytes input(bytes, bytes + inSize);
  IoRequest request{code, input.data(), inSize, static_cast<uint8_t*>(out), outSize};
  return Run(handle, Transfer::kIoControl, request, returned, overlapped);
}

bool LabDeviceStack::ReadFile(os::DeviceHandle handle, void* buffer, uint32_t size, uint32_t* read,
                              os::Overlapped* overlapped) {
  if (buffer == nullptr && size != 0) return Fail(os::kErrorInvalidParameter);
  IoRequest request{0, nullptr, 0, static_cast<uint8_t*>(buffer), size};
  return Run(handle, Transfer::kRead, request, read, overlapped);
}

bool LabDeviceStack::WriteFile(os::DeviceHandle handle, const void* data, uint32_t size,
                               uint32_t* written, os::Overlapped* overlapped) {
  if (data == nullptr && size != 0) return Fail(os::kErrorInvalidParameter);
  IoRequest request{0, static_cast<const uint8_t*>(data), size, nullptr, 0};
  return Run(handle, Transfer::kWrite, request, written, overlapped);
}

// A request that outlived its handle is read without a lock: its record's
// words are atomic.
bool LabDeviceStack::GetOverlappedResult(os::DeviceHandle handle, os::Overlapped* overlapped,
                                         uint32_t* transferred, bool wait) {
  if (overlapped == nullptr) return Fail(os::kErrorInvalidParameter);
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr && StatusOf(overlapped) == kStatusPending)
    return Fail(os::kErrorInvalidHandle);
  if (file != nullptr) {
    std::unique_lock lock(file->Lock().mutex);
    while (StatusOf(overlapped) == kStatusPending) {
      if (!wait) return Fail(os::kErrorIoIncomplete);
      file->Lock().changed.wait(lock);
    }
  }
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(BytesOf(overlapped));
  auto error = static_cast<uint32_t>(StatusOf(overlapped));
  return error == 0 || Fail(error);
}

// With the driver's lock held; the caller notifies its condition.
void LabDeviceStack::CompletePending(OpenFile& file, uint32_t error, bool callerOnly) {
  auto self = std::this_thread::get_id();
  for (auto it = file.pending.begin(); it != file.pending.end();) {
    if (callerOnly && it->thread != self) {
      ++it;
      continue;
    }
    Finish(IoOutcome::Fail(error), nullptr, it->overlapped);
    it = file.pending.erase(it);
  }
}

bool LabDeviceStack::HoldsRequests(const OpenFile& file) const {
  return faults_.IgnoresCancel(file.driver->OwnerPort(), file.driver->OwnerInterface());
}

// Cancels the file's requests (the caller's only, or all), with the driver's
// lock held. A driver that holds them is given kCancelWaitMs to let them go;
// what it still holds then stays running and ends later into its caller's
// Overlapped.
void LabDeviceStack::EndPending(OpenFile& file, bool callerOnly,
                                std::unique_lock<std::mutex>& lock) {
  std::condition_variable& changed = file.Lock().changed;
  if (!HoldsRequests(file)) {
    CompletePending(file, os::kErrorOperationAborted, callerOnly);
    changed.notify_all();
    return;
  }
  const auto self = std::this_thread::get_id();
  auto running = [&] {
    return std::any_of(file.pending.begin(), file.pending.end(),
                       [&](const PendingIo& io) { return !callerOnly || io.thread == self; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
  while (running() && changed.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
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

bool LabDeviceStack::CancelIo(os::DeviceHandle handle) {
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  std::unique_lock lock(file->Lock().mutex);
  EndPending(*file, true, lock);
  return true;
}

// As Windows' CancelIoEx: every thread's requests on the handle, or the one
// on `overlapped`, are marked and the call returns without waiting. A call
// waiting in its driver ends as its wait sees the mark; a kept request ends
// here, unless its driver holds it (it ends when let go).
bool LabDeviceStack::CancelIoEx(os::DeviceHandle handle, os::Overlapped* overlapped) {
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  bool pipeTransfers = false;
  {
    std::lock_guard tree(mutex_);  // WinUSB's transfers run under the tree's lock
    pipeTransfers = winUsb_.CancelTransfers(FileNumber(handle), overlapped);
    changed_.notify_all();
  }
  std::lock_guard lock(file->Lock().mutex);
  const bool marked = MarkCancelled(*file, overlapped);
  file->Lock().changed.notify_all();
  return marked || pipeTransfers || Fail(os::kErrorNotFound);
}

bool LabDeviceStack::MarkCancelled(OpenFile& file, const os::Overlapped* overlapped) {
  auto named = [overlapped](const os::Overlapped* other) {
    return overlapped == nullptr || other == overlapped;
  };
  bool found = false;
  for (RunningCall* call : file.calls) {
    if (!named(call->overlapped)) continue;
    call->cancelled = true;
    found = true;
  }
  const bool held = HoldsRequests(file);
  for (auto it = file.pending.begin(); it != file.pending.end();) {
    if (!named(it->overlapped)) {
      ++it;
      continue;
    }
    found = true;
    if (held) {
      ++it;
      continue;
    }
    Finish(IoOutcome::Fail(os::kErrorOperationAborted), nullptr, it->overlapped);
    it = file.pending.erase(it);
  }
  return found;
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

bool LabDeviceStack::Release(const std::string& port, int usbInterface) {
  std::lock_guard lock(mutex_);
  bool held = false;
  for (const auto& file : AllFiles()) {
    const LabDriver& driver = *file->driver;
    if (driver.OwnerPort() != port) continue;
    if (usbInterface != LabFaults::kAnyInterface && driver.OwnerInterface() != usbInterface)
      continue;
    std::lock_guard hold(file->Lock().mutex);
    held = held || !file->pending.empty() || file->waiters > 0;
    CompletePending(*file, os::kErrorOperationAborted, false);
    ++file->releases;
    file->Lock().changed.notify_all();
  }
  DropSettledOrphans();
  changed_.notify_all();
  return held;
}

// --- Serial ports --------------------------------------------------------------------

template <typename Action>
bool LabDeviceStack::OnSerial(os::DeviceHandle handle, Action action) {
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  SerialPort* serial = file->driver->Serial();
  if (serial == nullptr) return Fail(os::kErrorInvalidFunction);
  if (serial->Gone()) return Fail(os::kErrorDeviceNotConnected);
  std::lock_guard hold(serial->Lock().mutex);
  return action(*serial);
}

bool LabDeviceStack::GetCommState(os::DeviceHandle handle, os::Dcb* dcb) {
  if (dcb == nullptr) return Fail(os::kErrorInvalidParameter);
  return OnSerial(handle, [&](SerialPort& serial) {
    *dcb = serial.State();
    return true;
  });
}

bool LabDeviceStack::SetCommState(os::DeviceHandle handle, const os::Dcb& dcb) {
  return OnSerial(handle, [&](SerialPort& serial) {
    bool valid = dcb.baudRate != 0 && dcb.byteSize >= kMinByteSize &&
                 dcb.byteSize <= kMaxByteSize && dcb.parity <= kMaxParity &&
                 dcb.stopBits <= kMaxStopBits && dcb.xonChar != dcb.xoffChar;
    if (!valid) return Fail(os::kErrorInvalidParameter);
    serial.SetState(dcb);
    return true;
  });
}

bool LabDeviceStack::GetCommTimeouts(os::DeviceHandle handle, os::CommTimeouts* timeouts) {
  if (timeouts == nullptr) return Fail(os::kErrorInvalidParameter);
  return OnSerial(handle, [&](SerialPort& serial) {
    *timeouts = serial.Timeouts();
    return true;
  });
}

bool LabDeviceStack::SetCommTimeouts(os::DeviceHandle handle, const os::CommTimeouts& timeouts) {
  return OnSerial(handle, [&](SerialPort& serial) {
    // All three read values MAXDWORD is the one combination Windows refuses.
    if (timeouts.readIntervalTimeout == os::kMaxDword &&
        timeouts.readTotalTimeoutMultiplier == os::kMaxDword &&
        timeouts.readTotalTimeoutConstant == os::kMaxDword)
      return Fail(os::kErrorInvalidParameter);
    serial.SetTimeouts(timeouts);
    return true;
  });
}

bool LabDeviceStack::PurgeComm(os::DeviceHandle handle, uint32_t flags) {
  return OnSerial(handle, [&](SerialPort& serial) {
    if ((flags & ~kPurgeFlags) != 0) return Fail(os::kErrorInvalidParameter);
    serial.Purge(flags);
    serial.Lock().changed.notify_all();
    return true;
  });
}

bool LabDeviceStack::ClearCommError(os::DeviceHandle handle, uint32_t* errors, os::ComStat* stat) {
  return OnSerial(handle, [&](SerialPort& serial) {
    uint32_t found = serial.TakeErrors();
    if (errors != nullptr) *errors = found;
    if (stat != nullptr) *stat = os::ComStat{0, serial.InQueue(), 0};
    return true;
  });
}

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

// --- Modules and WinUSB ---------------------------------------------------------------

bool LabDeviceStack::GetSystemDirectory(char* path, uint32_t capacity) {
  if (path == nullptr) return Fail(os::kErrorInvalidParameter);
  std::lock_guard lock(mutex_);
  const std::string& directory = machine_.SystemDirectory();
  if (directory.size() + 1 > capacity) return Fail(os::kErrorInsufficientBuffer);
  std::memcpy(path, directory.c_str(), directory.size() + 1);
  return true;
}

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
