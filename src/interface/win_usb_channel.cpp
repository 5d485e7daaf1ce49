#include "interface/win_usb_channel.h"

#include <new>

#include "interface/win_usb_binding.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr unsigned kSettingIndexLimit = 256;  // a UCHAR index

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
  if (entries.queryPipe == nullptr) return false;
  uint8_t index = 0;
  os::UsbInterfaceDescriptor descriptor;
  if (!FindCurrentSettingIndex(&index, &descriptor)) return false;
  for (uint8_t endpoint = 0; endpoint < descriptor.bNumEndpoints; ++endpoint) {
    os::WinUsbPipeInformation pipe;
    if (!entries.queryPipe(winUsb_, index, endpoint, &pipe)) return false;
    if (pipe.pipeType != os::kUsbdPipeTypeBulk) continue;
    ((pipe.pipeId & kInDirection) != 0 ? inPipeId_ : outPipeId_) = pipe.pipeId;
  }
  return true;
}

// The device tells the setting's number (bAlternateSetting); WinUSB lists
// the settings in the configuration's order, which need not be theirs. The
// list ends with a failed query.
bool WinUsbChannel::FindCurrentSettingIndex(uint8_t* index,
                                            os::UsbInterfaceDescriptor* descriptor) {
  const WinUsbBinding::Entries& entries = WinUsb();
  if (entries.getCurrentAlternateSetting == nullptr || entries.queryInterfaceSettings == nullptr) {
    return false;
  }
  uint8_t setting = 0;
  if (!entries.getCurrentAlternateSetting(winUsb_, &setting)) return false;
  for (unsigned at = 0; at < kSettingIndexLimit; ++at) {
    if (!entries.queryInterfaceSettings(winUsb_, static_cast<uint8_t>(at), descriptor))
      return false;
    if (descriptor->bAlternateSetting == setting) {
      *index = static_cast<uint8_t>(at);
      return true;
    }
  }
  return false;
}

}  // namespace plx
