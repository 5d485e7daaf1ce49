// The phone's ADB daemon, as far as a connection: it reads the host's
// messages (a 24-byte header, then the payload as a transfer of its own),
// answers a connection request with its own, and refuses every stream.
#pragma once

#include <string>

#include "lab/firmware/bulk_firmware.h"

namespace plx::lab {

class AdbEndpoint : public BulkFirmware {
 public:
  static constexpr uint32_t kConnect = 0x4E584E43;  // "CNXN"
  static constexpr uint32_t kOpen = 0x4E45504F;     // "OPEN"
  static constexpr uint32_t kClose = 0x45534C43;    // "CLSE"
  static constexpr uint32_t kVersion = 0x01000000;
  static constexpr uint32_t kMaxPayload = 4096;
  static constexpr size_t kHeaderSize = 24;

  // `banner`: the device part of the identity, as "device::ro.product.name=...;".
  explicit AdbEndpoint(std::string banner) : banner_(std::move(banner)) {}

  std::vector<Bytes> OnHostTransfer(const uint8_t* data, size_t size) override;

  // A message as it goes on the wire: the header, and the payload when
  // there is one.
  static std::vector<Bytes> Message(uint32_t command, uint32_t arg0, uint32_t arg1,
                                    const Bytes& payload);
  // The sum of the payload's bytes, the header's data check.
  static uint32_t Checksum(const Bytes& payload);

 private:
  std::vector<Bytes> Handle(uint32_t command, uint32_t arg0, const Bytes& payload);

  std::string banner_;
  Bytes pending_;  // host bytes not yet part of a whole message
};

}  // namespace plx::lab
