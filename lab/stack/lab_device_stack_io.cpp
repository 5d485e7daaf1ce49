// I/O controls, reads and writes: a request's way to its driver, and the
// serial port calls on a driver's port.
#include <optional>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "lab/stack/overlapped_record.h"
#include "os/port.h"

namespace plx::lab {
namespace {

constexpr uint32_t kPurgeFlags =
    os::kPurgeTxAbort | os::kPurgeRxAbort | os::kPurgeTxClear | os::kPurgeRxClear;
constexpr uint8_t kMaxParity = 4;
constexpr uint8_t kMaxStopBits = 2;
constexpr uint8_t kMinByteSize = 5;
constexpr uint8_t kMaxByteSize = 8;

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
  std::optional<AwaitedRequest> awaited;
  if (outcome.awaitsPhone) {
    awaited = AwaitedRequest{kind, request.code, Bytes(request.in, request.in + request.inSize),
                             request.out, request.outSize};
  }
  if (file->overlapped && overlapped != nullptr)
    return KeepPending(*file, overlapped, std::move(awaited));
  return AwaitDriver(*file, scope.Call(), bytes, overlapped, awaited, lock);
}

IoRequest LabDeviceStack::RequestOf(const AwaitedRequest& awaited) {
  return IoRequest{awaited.code, awaited.input.data(), static_cast<uint32_t>(awaited.input.size()),
                   awaited.out,  awaited.outSize,      true};
}

// A synchronous handle waits for the driver, however long it takes: until
// the device goes, the handle is closed (unless the driver holds its
// requests past a close), or the driver lets the request go.
bool LabDeviceStack::AwaitDriver(OpenFile& file, const RunningCall& call, uint32_t* bytes,
                                 os::Overlapped* overlapped,
                                 const std::optional<AwaitedRequest>& awaited,
                                 std::unique_lock<std::mutex>& lock) {
  HandleWait wait(lock, file, call);
  const uint64_t releases = file.releases;
  ++file.waiters;
  uint32_t error = 0;
  std::optional<IoOutcome> answered;
  while (error == 0 && !answered) {
    if (file.driver->Gone()) {
      error = os::kErrorDeviceNotConnected;
    } else if (file.releases != releases) {
      error = os::kErrorOperationAborted;
    } else if (!HoldsRequests(file)) {
      error = wait.AbortReason();
    }
    if (error != 0) break;
    wait.changed.wait(lock);
    if (awaited && wait.AbortReason() == 0 && !file.driver->Gone()) {
      IoOutcome again = Dispatch(file, call, awaited->kind, RequestOf(*awaited), lock);
      if (!again.pending) answered = again;
    }
  }
  --file.waiters;
  if (answered) return Finish(*answered, bytes, overlapped);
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

}  // namespace plx::lab
