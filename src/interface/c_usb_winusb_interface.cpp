#include "interface/c_usb_winusb_interface.h"

#include "core/log.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/win_usb_binding.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_adb";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr uint8_t kInDirection = 0x80;

const WinUsbBinding::Entries& WinUsb() { return WinUsbBinding::Instance().Get(); }

}  // namespace

CUSBWinUSBInterface::CUSBWinUSBInterface(uint32_t type) {
  m_eINTF = type;
  WinUsbBinding::Instance().Load();
}

CUSBWinUSBInterface::~CUSBWinUSBInterface() { Close(0); }

bool CUSBWinUSBInterface::Open(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  PLX_ASSERT(type == kAdbType || type == kFastbootType);
  PLX_ASSERT(!devicePath_.empty());
  if (file_) return true;
  file_.reset(os::Devices().OpenDevice(devicePath_.c_str(), kReadWrite, kShareReadWrite,
                                       os::kOpenExisting, os::kFileFlagOverlapped));
  if (!file_) return false;
  if (WinUsb().initialize == nullptr || !WinUsb().initialize(file_.get(), &winUsb_)) {
    winUsb_ = nullptr;
    file_.reset();
    return false;
  }
  if (FindPipes()) return true;
  FreeWinUsb();
  file_.reset();
  return false;
}

// The last bulk pipe of each direction wins; other pipe types are skipped.
bool CUSBWinUSBInterface::FindPipes() {
  const WinUsbBinding::Entries& entries = WinUsb();
  if (entries.getCurrentAlternateSetting == nullptr || entries.queryInterfaceSettings == nullptr ||
      entries.queryPipe == nullptr) {
    return false;
  }
  uint8_t setting = 0;
  os::UsbInterfaceDescriptor descriptor;
  if (!entries.getCurrentAlternateSetting(winUsb_, &setting) ||
      !entries.queryInterfaceSettings(winUsb_, setting, &descriptor)) {
    return false;
  }
  for (uint8_t index = 0; index < descriptor.bNumEndpoints; ++index) {
    os::WinUsbPipeInformation pipe;
    if (!entries.queryPipe(winUsb_, setting, index, &pipe)) return false;
    if (pipe.pipeType != os::kUsbdPipeTypeBulk) continue;
    ((pipe.pipeId & kInDirection) != 0 ? inPipeId_ : outPipeId_) = pipe.pipeId;
  }
  return true;
}

void CUSBWinUSBInterface::FreeWinUsb() {
  if (WinUsb().free != nullptr && winUsb_ != nullptr) {
    WinUsb().free(winUsb_);
    winUsb_ = nullptr;
  }
}

void CUSBWinUSBInterface::Close(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  FreeWinUsb();
  file_.reset();
  outPipeId_ = 0;
  inPipeId_ = 0;
}

bool CUSBWinUSBInterface::SetTimeout(uint8_t pipeId, uint32_t timeoutMs) {
  return WinUsb().setPipePolicy != nullptr &&
         WinUsb().setPipePolicy(winUsb_, pipeId, os::kPipeTransferTimeout, sizeof timeoutMs,
                                &timeoutMs);
}

// A transfer is only started when its end can be waited for: it writes
// the caller's buffer and this frame's Overlapped until then. A stop of the
// library cancels it on the device file, where WinUSB issues it.
template <typename Start>
bool CUSBWinUSBInterface::Transfer(bool entryPresent, uint32_t* length, const Start& start) {
  if (!entryPresent || WinUsb().getOverlappedResult == nullptr) {
    os::SetLastError(os::kErrorProcNotFound);
    return false;
  }
  const RunningTransfers::Entry running(transfers_, file_.get());
  if (!running) {
    PLX_LOG_ERROR(deviceId_, "Transfer cancelled: the library stops");
    os::SetLastError(os::kErrorOperationAborted);
    return false;
  }
  os::UniqueEvent done(os::CreateEvent(true, false));
  if (!done) return false;
  os::Overlapped overlapped;
  overlapped.event = done.get();
  uint32_t transferred = 0;
  if (!start(&transferred, &overlapped) && os::LastError() != os::kErrorIoPending) return false;
  if (!WinUsb().getOverlappedResult(winUsb_, &overlapped, &transferred, true)) return false;
  *length = transferred;
  return true;
}

uint32_t CUSBWinUSBInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                       uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  if (!Open(type)) return kInterfaceOpenFailed;
  if (!SetTimeout(inPipeId_, timeoutMs)) return kInterfaceReadFailed;
  const auto read = [&](uint32_t* transferred, os::Overlapped* overlapped) {
    return WinUsb().readPipe(winUsb_, inPipeId_, buffer, *length, transferred, overlapped);
  };
  if (Transfer(WinUsb().readPipe != nullptr, length, read)) return kInterfaceOk;
  return os::LastError() == os::kErrorSemTimeout ? kInterfaceReadTimeout : kInterfaceReadFailed;
}

uint32_t CUSBWinUSBInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                        uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  if (!Open(type)) return kInterfaceOpenFailed;
  if (!SetTimeout(outPipeId_, timeoutMs)) return kInterfaceWriteFailed;
  const auto write = [&](uint32_t* transferred, os::Overlapped* overlapped) {
    return WinUsb().writePipe(winUsb_, outPipeId_, data, *length, transferred, overlapped);
  };
  return Transfer(WinUsb().writePipe != nullptr, length, write) ? kInterfaceOk
                                                                : kInterfaceWriteFailed;
}

}  // namespace plx
