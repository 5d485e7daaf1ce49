#include "interface/win_usb_channel.h"

#include <new>

#include "interface/win_usb_binding.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr uint8_t kInDirection = 0x80;

const WinUsbBinding::Entries& WinUsb() { return WinUsbBinding::Instance().Get(); }

}  // namespace

std::shared_ptr<WinUsbChannel> WinUsbChannel::Open(const std::string& path) {
  std::shared_ptr<WinUsbChannel> channel(new (std::nothrow) WinUsbChannel);
  if (!channel) return nullptr;
  channel->file_.reset(os::Devices().OpenDevice(path.c_str(), kReadWrite, kShareReadWrite,
                                                os::kOpenExisting, os::kFileFlagOverlapped));
  if (!channel->file_ || WinUsb().initialize == nullptr ||
      !WinUsb().initialize(channel->file_.get(), &channel->winUsb_)) {
    channel->winUsb_ = nullptr;
    return nullptr;
  }
  if (!channel->FindPipes()) return nullptr;
  return channel;
}

WinUsbChannel::~WinUsbChannel() {
  if (winUsb_ != nullptr && WinUsb().free != nullptr) WinUsb().free(winUsb_);
}

// The last bulk pipe of each direction wins; other pipe types are skipped.
bool WinUsbChannel::FindPipes() {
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

}  // namespace plx
