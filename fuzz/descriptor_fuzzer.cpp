// Configuration descriptors and interface paths come from phones and
// drivers: the walk over them must stay inside the bytes that were read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "discovery/usb_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t number = static_cast<int8_t>(data[0]);
  const std::span<const uint8_t> configuration(data + 1, size - 1);
  for (int32_t kind : {plx::kFindInterface, plx::kFindEndpoint, 7}) {
    std::span<const uint8_t> found;
    if (plx::UsbUtility::FindDescriptor(configuration, kind, number, found) == plx::kUsbOk) {
      // What was found lies inside what was given.
      if (found.data() < configuration.data() ||
          found.data() + found.size() > configuration.data() + configuration.size()) {
        __builtin_trap();
      }
    }
  }
  plx::UsbUtility::GetInterfaceNumber(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
