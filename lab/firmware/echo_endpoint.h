// A phone's loopback firmware on a pair of bulk pipes: each OUT transfer
// comes back as one IN transfer of the same bytes, of any length, in
// packets of the IN endpoint's size (so that large transfers can be read
// back and checked).
#pragma once

#include "lab/firmware/bulk_firmware.h"

namespace plx::lab {

class EchoEndpoint : public BulkFirmware {
 public:
  std::vector<Bytes> OnHostTransfer(const uint8_t* data, size_t size) override {
    return {Bytes(data, data + size)};
  }
};

}  // namespace plx::lab
