#include "discovery/usb_device_file.h"

namespace plx {
namespace {

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;

}  // namespace

UsbDeviceFile::UsbDeviceFile(const std::string& path, uint32_t flags)
    : handle_(os::Devices().OpenDevice(path.c_str(), kReadWrite, kShareReadWrite, os::kOpenExisting,
                                       flags)) {}

UsbDeviceFile::~UsbDeviceFile() {
  if (handle_ != nullptr) os::Devices().CloseDevice(handle_);
}

bool UsbDeviceFile::Request(uint32_t code, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  *returned = 0;
  return os::Devices().IoControl(handle_, code, buffer, size, buffer, size, returned, nullptr);
}

bool UsbDeviceFile::RequestOut(uint32_t code, uint8_t* out, uint32_t size, uint32_t* returned) {
  *returned = 0;
  return os::Devices().IoControl(handle_, code, nullptr, 0, out, size, returned, nullptr);
}

}  // namespace plx
