// The entry's extension operations (OPX_*): where a device is attached, the
// hubs of the USB tree, and the devices attached now.
#pragma once

#include <cstdint>

#include "core/result_codes.h"

namespace plx {

class ExtensionOperations {
 public:
  // Whether the code lies in the extension range; an unknown code of the
  // range still gives kUnknownOpcode from Dispatch.
  static bool InRange(uint32_t opcode);
  static Result Dispatch(uint32_t opcode, void* input, void* output);

 private:
  static Result GetDeviceTopology(const void* input, void* output);
  static Result GetHubs(const void* input, void* output);
  static Result GetDevices(void* output);
  static Result GetUnserved(const void* input, void* output);
};

}  // namespace plx
