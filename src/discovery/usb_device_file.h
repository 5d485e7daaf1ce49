#pragma once

#include <cstdint>
#include <string>

#include "os/device_stack.h"

namespace plx {

// A device file of a hub or a function, opened for read and write with both
// shared, closed when it goes out of scope. Every topology query opens its
// own, so two queries on one hub never share a handle.
class UsbDeviceFile {
 public:
  UsbDeviceFile(const std::string& path, uint32_t flags);
  ~UsbDeviceFile();
  UsbDeviceFile(const UsbDeviceFile&) = delete;
  UsbDeviceFile& operator=(const UsbDeviceFile&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }

  // A buffered request: `buffer` is both input and output.
  bool Request(uint32_t code, uint8_t* buffer, uint32_t size, uint32_t* returned);
  // A request with no input.
  bool RequestOut(uint32_t code, uint8_t* out, uint32_t size, uint32_t* returned);

 private:
  os::DeviceHandle handle_;
};

}  // namespace plx
