// The phone's side of a pair of bulk pipes: what the firmware sends back on
// its IN endpoint for each transfer the host sends to its OUT endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lab/text_util.h"

namespace plx::lab {

class BulkFirmware {
 public:
  virtual ~BulkFirmware() = default;
  // The IN transfers the phone sends in answer, in order; none is fine.
  virtual std::vector<Bytes> OnHostTransfer(const uint8_t* data, size_t size) = 0;
};

}  // namespace plx::lab
