#include "lab/drivers/lab_winusb.h"

#include <algorithm>
#include <cstring>

#include "lab/stack/overlapped_record.h"
#include "os/port.h"

namespace plx::lab {
namespace {

constexpr uintptr_t kTokenShift = 2;  // handle-like values: multiples of four
constexpr uint8_t kInDirection = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;
// Pipe policies with a one-byte (UCHAR) value.
constexpr uint32_t kAllowPartialReads = 0x05;  // ALLOW_PARTIAL_READS
constexpr uint32_t kAutoFlush = 0x06;          // AUTO_FLUSH

bool Fail(uint32_t error) {
  os::SetLastError(error);
  return false;
}

os::WinUsbHandle MakeToken(uintptr_t id) {
  return reinterpret_cast<os::WinUsbHandle>(id << kTokenShift);
}
uintptr_t TokenId(os::WinUsbHandle handle) {
  return reinterpret_cast<uintptr_t>(handle) >> kTokenShift;
}

}  // namespace

LabWinUsb::Binding* LabWinUsb::Find(os::WinUsbHandle handle) {
  auto it = bindings_.find(TokenId(handle));
  return it == bindings_.end() ? nullptr : &it->second;
}

bool LabWinUsb::Initialize(std::shared_ptr<WinUsbDriver> driver, uintptr_t file,
                           os::WinUsbHandle* handle) {
  if (handle == nullptr) return Fail(os::kErrorInvalidParameter);
  if (driver->Gone()) return Fail(os::kErrorDeviceNotConnected);
  const uintptr_t id = nextBinding_++;
  bindings_[id] = Binding{std::move(driver), file};
  *handle = MakeToken(id);
  return true;
}

bool LabWinUsb::Free(os::WinUsbHandle handle) {
  const uintptr_t id = TokenId(handle);
  if (Find(handle) == nullptr) return Fail(os::kErrorInvalidHandle);
  EndWhere([id](const Transfer& transfer) { return transfer.binding == id; },
           os::kErrorOperationAborted);
  bindings_.erase(id);
  return true;
}

// The calls below ask the phone over its control pipe: they fail once it
// has left.
bool LabWinUsb::GetCurrentAlternateSetting(os::WinUsbHandle handle, uint8_t* setting) {
  Binding* binding = Find(handle);
  if (binding == nullptr) return Fail(os::kErrorInvalidHandle);
  if (setting == nullptr) return Fail(os::kErrorInvalidParameter);
  if (binding->driver->Gone()) return Fail(os::kErrorDeviceNotConnected);
  *setting = binding->driver->Descriptor().bAlternateSetting;
  return true;
}

bool LabWinUsb::QueryInterfaceSettings(os::WinUsbHandle handle, uint8_t alternateIndex,
                                       os::UsbInterfaceDescriptor* descriptor) {
  Binding* binding = Find(handle);
  if (binding == nullptr) return Fail(os::kErrorInvalidHandle);
  if (descriptor == nullptr) return Fail(os::kErrorInvalidParameter);
  if (alternateIndex != 0) return Fail(os::kErrorNoMoreItems);
  *descriptor = binding->driver->Descriptor();
  return true;
}

bool LabWinUsb::QueryPipe(os::WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                          os::WinUsbPipeInformation* information) {
  Binding* binding = Find(handle);
  if (binding == nullptr) return Fail(os::kErrorInvalidHandle);
  if (information == nullptr) return Fail(os::kErrorInvalidParameter);
  const std::vector<EndpointSpec>& endpoints = binding->driver->Endpoints();
  if (alternateIndex != 0 || pipeIndex >= endpoints.size()) return Fail(os::kErrorNoMoreItems);
  const EndpointSpec& endpoint = endpoints[pipeIndex];
  information->pipeType = endpoint.attributes & kTransferTypeMask;
  information->pipeId = endpoint.address;
  information->maximumPacketSize = endpoint.maxPacket;
  information->interval = endpoint.interval;
  return true;
}

bool LabWinUsb::SetPipePolicy(os::WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                              uint32_t length, const void* value) {
  Binding* binding = Find(handle);
  if (binding == nullptr) return Fail(os::kErrorInvalidHandle);
  if (binding->driver->Pipe(pipeId) == nullptr || value == nullptr)
    return Fail(os::kErrorInvalidParameter);
  WinUsbDriver& driver = *binding->driver;
  if (policy == kAllowPartialReads || policy == kAutoFlush) {
    uint8_t flag = 0;
    if (length != sizeof flag) return Fail(os::kErrorInvalidParameter);
    std::memcpy(&flag, value, sizeof flag);
    if (policy == kAllowPartialReads) driver.SetAllowPartialReads(pipeId, flag != 0);
    if (policy == kAutoFlush) driver.SetAutoFlush(pipeId, flag != 0);
    return true;
  }
  if (policy != os::kPipeTransferTimeout) return true;
  uint32_t ms = 0;
  if (length != sizeof ms) return Fail(os::kErrorInvalidParameter);
  std::memcpy(&ms, value, sizeof ms);
  driver.SetPipeTimeout(pipeId, ms);
  return true;
}

LabWinUsb::Binding* LabWinUsb::ForTransfer(os::WinUsbHandle handle, uint8_t pipeId, bool in) {
  Binding* binding = Find(handle);
  if (binding == nullptr || binding->fileClosed) {
    os::SetLastError(os::kErrorInvalidHandle);
    return nullptr;
  }
  const EndpointSpec* pipe = binding->driver->Pipe(pipeId);
  const uint8_t type = pipe != nullptr ? pipe->attributes & kTransferTypeMask : 0;
  if (pipe == nullptr || ((pipeId & kInDirection) != 0) != in ||
      (type != kBulk && type != kInterrupt)) {
    os::SetLastError(os::kErrorInvalidParameter);
    return nullptr;
  }
  return binding;
}

bool LabWinUsb::ReadPipe(os::WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                         uint32_t* transferred, os::Overlapped* overlapped,
                         std::unique_lock<std::mutex>& lock) {
  if (transferred != nullptr) *transferred = 0;
  Binding* binding = ForTransfer(handle, pipeId, true);
  if (binding == nullptr) return false;
  if (buffer == nullptr && length != 0) return Fail(os::kErrorInvalidParameter);
  Transfer transfer;
  transfer.binding = TokenId(handle);
  transfer.overlapped = overlapped;
  transfer.buffer = buffer;
  transfer.size = length;
  transfer.pipeId = pipeId;
  transfer.read = true;
  return Run(*binding, transfer, transferred, lock);
}

bool LabWinUsb::WritePipe(os::WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                          uint32_t length, uint32_t* transferred, os::Overlapped* overlapped,
                          std::unique_lock<std::mutex>& lock) {
  if (transferred != nullptr) *transferred = 0;
  Binding* binding = ForTransfer(handle, pipeId, false);
  if (binding == nullptr) return false;
  if (data == nullptr && length != 0) return Fail(os::kErrorInvalidParameter);
  Transfer transfer;
  transfer.binding = TokenId(handle);
  transfer.overlapped = overlapped;
  transfer.data = data;
  transfer.size = length;
  transfer.pipeId = pipeId;
  return Run(*binding, transfer, transferred, lock);
}

// Without an Overlapped the call waits for the transfer on a record of its
// own, as WinUSB does.
bool LabWinUsb::Run(Binding& binding, Transfer transfer, uint32_t* transferred,
                    std::unique_lock<std::mutex>& lock) {
  os::Overlapped own;
  const bool waits = transfer.overlapped == nullptr;
  if (waits) transfer.overlapped = &own;
  os::Overlapped* overlapped = transfer.overlapped;
  StartRecord(overlapped);
  transfer.driver = binding.driver;
  const Start start = Begin(binding, transfer);
  if (start == Start::kFailed) return false;
  if (waits) return WaitFor(overlapped, transferred, lock);
  if (start == Start::kRunning) return Fail(os::kErrorIoPending);
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(BytesOf(overlapped));
  return true;
}

LabWinUsb::Start LabWinUsb::Begin(Binding& binding, Transfer& transfer) {
  WinUsbDriver& driver = *binding.driver;
  if (driver.Gone()) {
    os::SetLastError(os::kErrorDeviceNotConnected);
    return Start::kFailed;
  }
  const std::string& port = driver.OwnerPort();
  const int usb = driver.OwnerInterface();
  if (faults_.TakePullOnTransfer(port, usb)) {
    pull_(port);
    Keep(transfer, 0);  // ends as the phone goes
    return Start::kRunning;
  }
  if (uint32_t error = faults_.IoError(port, usb)) {
    os::SetLastError(error);
    return Start::kFailed;
  }
  const uint32_t timeoutMs = driver.PipeTimeout(transfer.pipeId);
  if (faults_.NeverCompletes(port, usb)) {
    Keep(transfer, timeoutMs);
    return Start::kRunning;
  }
  if (!transfer.read) {
    driver.Function().HostSent(transfer.data, transfer.size);
    CompleteRecord(transfer.overlapped, 0, transfer.size);
    DeliverIn(binding.driver);
    return Start::kDone;
  }
  const bool earlierRead = std::any_of(running_.begin(), running_.end(), [&](const Transfer& t) {
    return t.read && t.driver == binding.driver;
  });
  if (!earlierRead && driver.Function().HasIn()) {
    const BulkFunction::InRead read = ReadIn(driver, transfer);
    if (!read.overrun) {
      CompleteRecord(transfer.overlapped, 0, read.bytes);
      return Start::kDone;
    }
    // The transfer went to the device and failed there: it ends through
    // its Overlapped, as one that ran.
    CompleteRecord(transfer.overlapped, BulkFunction::kOverrunError, 0);
    return Start::kRunning;
  }
  Keep(transfer, timeoutMs);
  return Start::kRunning;
}

void LabWinUsb::Keep(Transfer transfer, uint32_t timeoutMs) {
  transfer.number = nextTransfer_++;
  const uint64_t number = transfer.number;
  if (timeoutMs != 0)
    transfer.timer = timers_.After(timeoutMs, [this, number] { TimedOut(number); });
  running_.push_back(std::move(transfer));
}

void LabWinUsb::TimedOut(uint64_t number) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [number](const Transfer& transfer) { return transfer.number == number; });
  if (it != running_.end()) End(it, os::kErrorSemTimeout, 0);
}

void LabWinUsb::End(std::list<Transfer>::iterator transfer, uint32_t error, uint32_t bytes) {
  if (transfer->timer != 0) timers_.Cancel(transfer->timer);
  CompleteRecord(transfer->overlapped, error, bytes);
  running_.erase(transfer);
  changed_.notify_all();
}

void LabWinUsb::EndWhere(const std::function<bool(const Transfer&)>& which, uint32_t error) {
  for (auto it = running_.begin(); it != running_.end();) {
    auto next = std::next(it);
    if (which(*it)) End(it, error, 0);
    it = next;
  }
}

// The phone's answers go to the reads waiting on its IN pipe, oldest first.
void LabWinUsb::DeliverIn(const std::shared_ptr<WinUsbDriver>& driver) {
  for (auto it = running_.begin(); it != running_.end() && driver->Function().HasIn();) {
    auto next = std::next(it);
    if (it->read && it->driver == driver) {
      const BulkFunction::InRead read = ReadIn(*driver, *it);
      End(it, read.overrun ? BulkFunction::kOverrunError : 0, read.bytes);
    }
    it = next;
  }
}

BulkFunction::InRead LabWinUsb::ReadIn(WinUsbDriver& driver, const Transfer& transfer) {
  return driver.Function().ReadIn(transfer.buffer, transfer.size, driver.ExcessOf(transfer.pipeId));
}

bool LabWinUsb::WaitFor(os::Overlapped* overlapped, uint32_t* transferred,
                        std::unique_lock<std::mutex>& lock) {
  while (StatusOf(overlapped) == kStatusPending) changed_.wait(lock);
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(BytesOf(overlapped));
  const auto error = static_cast<uint32_t>(StatusOf(overlapped));
  return error == 0 || Fail(error);
}

bool LabWinUsb::GetOverlappedResult(os::WinUsbHandle handle, os::Overlapped* overlapped,
                                    uint32_t* transferred, bool wait,
                                    std::unique_lock<std::mutex>& lock) {
  if (overlapped == nullptr) return Fail(os::kErrorInvalidParameter);
  if (Find(handle) == nullptr && StatusOf(overlapped) == kStatusPending)
    return Fail(os::kErrorInvalidHandle);
  if (!wait && StatusOf(overlapped) == kStatusPending) return Fail(os::kErrorIoIncomplete);
  return WaitFor(overlapped, transferred, lock);
}

void LabWinUsb::FileClosed(uintptr_t file) {
  for (auto& [id, binding] : bindings_) {
    if (binding.file != file) continue;
    binding.fileClosed = true;
    const uintptr_t closed = id;
    EndWhere([closed](const Transfer& transfer) { return transfer.binding == closed; },
             os::kErrorOperationAborted);
  }
}

void LabWinUsb::AfterRemoval() {
  EndWhere([](const Transfer& transfer) { return transfer.driver->Gone(); },
           os::kErrorDeviceNotConnected);
}

bool LabWinUsb::CancelTransfers(uintptr_t file, const os::Overlapped* overlapped) {
  bool found = false;
  auto named = [&](const Transfer& transfer) {
    const auto binding = bindings_.find(transfer.binding);
    const bool match = binding != bindings_.end() && binding->second.file == file &&
                       (overlapped == nullptr || transfer.overlapped == overlapped);
    found = found || match;
    return match;
  };
  EndWhere(named, os::kErrorOperationAborted);
  return found;
}

}  // namespace plx::lab
