#include "interface/c_usb_adb_interface.h"

#include <string>
#include <vector>

#include "core/log.h"
#include "os/device_stack.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_adb";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr char kReadPipeName[] = "\\BulkRead";
constexpr char kWritePipeName[] = "\\BulkWrite";

os::DeviceHandle OpenSynchronous(const std::string& path) {
  return os::Devices().OpenDevice(path.c_str(), kReadWrite, kShareReadWrite, os::kOpenExisting, 0);
}

}  // namespace

CUSBADBInterface::CUSBADBInterface(uint32_t type) { m_eINTF = type; }

CUSBADBInterface::~CUSBADBInterface() { Close(0); }

bool CUSBADBInterface::Open(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  PLX_ASSERT(type == kAdbType || type == kFastbootType);
  PLX_ASSERT(!devicePath_.empty());
  if (IsOpen()) return true;
  device_.reset(OpenSynchronous(devicePath_));
  if (device_) writePipe_.reset(OpenSynchronous(devicePath_ + kWritePipeName));
  if (writePipe_) readPipe_.reset(OpenSynchronous(devicePath_ + kReadPipeName));
  if (readPipe_) return true;
  Close(0);
  return false;
}

void CUSBADBInterface::Close(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  device_.reset();
  readPipe_.reset();
  writePipe_.reset();
}

// A stop of the library has retired the interface: the transfer does not
// start.
uint32_t CUSBADBInterface::Refused(uint32_t status) {
  PLX_LOG_ERROR(deviceId_, "Transfer cancelled: the library stops");
  return status;
}

// The driver writes the count it moved into the caller's length.
uint32_t CUSBADBInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                     uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceOpenFailed;
  const RunningTransfers::Entry running(transfers_, writePipe_.get());
  if (!running) return Refused(kInterfaceWriteFailed);
  const AdbTransferBlock block{timeoutMs, *length, data, 0};
  uint32_t returned = 0;
  if (!os::Devices().IoControl(writePipe_.get(), kIoctlAdbBulkWrite, &block, sizeof block, length,
                               sizeof *length, &returned, nullptr)) {
    return kInterfaceWriteFailed;
  }
  return kInterfaceOk;
}

uint32_t CUSBADBInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                    uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceOpenFailed;
  const RunningTransfers::Entry running(transfers_, readPipe_.get());
  if (!running) return Refused(kInterfaceReadFailed);
  uint32_t returned = 0;
  if (!ReadPipe(buffer, *length, timeoutMs, &returned)) {
    const uint32_t error = os::LastError();
    PLX_LOG_ERROR(deviceId_, "CUSBADBInterface::ReadData - DeviceIOControl error (%#x)", error);
    return error == os::kErrorSemTimeout ? kInterfaceReadTimeout : kInterfaceReadFailed;
  }
  *length = returned;
  return kInterfaceOk;
}

bool CUSBADBInterface::ReadPipe(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                                uint32_t* returned) {
  const AdbTransferBlock block{timeoutMs, 0, nullptr, 0};
  return os::Devices().IoControl(readPipe_.get(), kIoctlAdbBulkRead, &block, sizeof block, buffer,
                                 capacity, returned, nullptr);
}

// Nothing waits on a closed interface: nothing was asked of the phone.
void CUSBADBInterface::DropWaitingInput(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsOpen()) return;
  std::vector<uint8_t> scrap(kDropReadSize);
  for (int read = 0; read < kDropReadLimit; ++read) {
    const RunningTransfers::Entry running(transfers_, readPipe_.get());
    uint32_t returned = 0;
    if (!running || !ReadPipe(scrap.data(), kDropReadSize, kDropWaitMs, &returned)) return;
  }
}

}  // namespace plx
