#include "interface/c_usb_winusb_interface.h"

#include <vector>

#include "core/log.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/win_usb_binding.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_adb";

const WinUsbBinding::Entries& WinUsb() { return WinUsbBinding::Instance().Get(); }

bool SetTimeout(const WinUsbChannel& channel, uint8_t pipeId, uint32_t timeoutMs) {
  return WinUsb().setPipePolicy != nullptr &&
         WinUsb().setPipePolicy(channel.Binding(), pipeId, os::kPipeTransferTimeout,
                                sizeof timeoutMs, &timeoutMs);
}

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
  if (!channel_) channel_ = WinUsbChannel::Open(devicePath_);
  return channel_ != nullptr;
}

void CUSBWinUSBInterface::Close(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  channel_.reset();
}

std::shared_ptr<WinUsbChannel> CUSBWinUSBInterface::Acquire(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return Open(type) ? channel_ : nullptr;
}

uint8_t CUSBWinUSBInterface::InPipeId() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return channel_ ? channel_->InPipeId() : 0;
}

uint8_t CUSBWinUSBInterface::OutPipeId() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return channel_ ? channel_->OutPipeId() : 0;
}

// A transfer is only started when its end can be waited for: it writes
// the caller's buffer and this frame's Overlapped until then. A stop of the
// library cancels it on the device file, where WinUSB issues it.
template <typename Start>
bool CUSBWinUSBInterface::Transfer(const WinUsbChannel& channel, bool entryPresent,
                                   uint32_t* length, const Start& start) {
  if (!entryPresent || WinUsb().getOverlappedResult == nullptr) {
    os::SetLastError(os::kErrorProcNotFound);
    return false;
  }
  const RunningTransfers::Entry running(transfers_, channel.File());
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
  if (!WinUsb().getOverlappedResult(channel.Binding(), &overlapped, &transferred, true)) {
    return false;
  }
  *length = transferred;
  return true;
}

uint32_t CUSBWinUSBInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                       uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  const std::shared_ptr<WinUsbChannel> channel = Acquire(type);
  if (!channel) return kInterfaceOpenFailed;
  return ReadOn(*channel, buffer, length, timeoutMs);
}

uint32_t CUSBWinUSBInterface::ReadOn(const WinUsbChannel& channel, uint8_t* buffer,
                                     uint32_t* length, uint32_t timeoutMs) {
  const uint8_t pipe = channel.InPipeId();
  const std::lock_guard<std::mutex> turn(channel.PipeLock(pipe));
  if (!SetTimeout(channel, pipe, timeoutMs)) return kInterfaceReadFailed;
  const auto read = [&](uint32_t* transferred, os::Overlapped* overlapped) {
    return WinUsb().readPipe(channel.Binding(), pipe, buffer, *length, transferred, overlapped);
  };
  if (Transfer(channel, WinUsb().readPipe != nullptr, length, read)) return kInterfaceOk;
  return os::LastError() == os::kErrorSemTimeout ? kInterfaceReadTimeout : kInterfaceReadFailed;
}

// Nothing waits on a closed interface: nothing was asked of the phone.
void CUSBWinUSBInterface::DropWaitingInput(uint32_t type) {
  std::shared_ptr<WinUsbChannel> channel;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    channel = channel_;
  }
  if (!channel) return;
  std::vector<uint8_t> scrap(kDropReadSize);
  for (int read = 0; read < kDropReadLimit; ++read) {
    uint32_t length = kDropReadSize;
    if (ReadOn(*channel, scrap.data(), &length, kDropWaitMs) != kInterfaceOk) return;
  }
}

uint32_t CUSBWinUSBInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                        uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  const std::shared_ptr<WinUsbChannel> channel = Acquire(type);
  if (!channel) return kInterfaceOpenFailed;
  const uint8_t pipe = channel->OutPipeId();
  const std::lock_guard<std::mutex> turn(channel->PipeLock(pipe));
  if (!SetTimeout(*channel, pipe, timeoutMs)) return kInterfaceWriteFailed;
  const auto write = [&](uint32_t* transferred, os::Overlapped* overlapped) {
    return WinUsb().writePipe(channel->Binding(), pipe, data, *length, transferred, overlapped);
  };
  return Transfer(*channel, WinUsb().writePipe != nullptr, length, write) ? kInterfaceOk
                                                                          : kInterfaceWriteFailed;
}

}  // namespace plx
