// The phone's boot loader on its fastboot interface: one command per
// transfer, one reply per command, "OKAY" or "FAIL" and a text.
#pragma once

#include <map>
#include <string>

#include "lab/firmware/bulk_firmware.h"

namespace plx::lab {

class FastbootEndpoint : public BulkFirmware {
 public:
  static constexpr size_t kMaxCommand = 64;
  static constexpr size_t kMaxReply = 64;

  // The variables "getvar:" answers, by name.
  explicit FastbootEndpoint(std::map<std::string, std::string> variables)
      : variables_(std::move(variables)) {}

  std::vector<Bytes> OnHostTransfer(const uint8_t* data, size_t size) override;

 private:
  std::string Answer(const std::string& command) const;

  std::map<std::string, std::string> variables_;
};

}  // namespace plx::lab
