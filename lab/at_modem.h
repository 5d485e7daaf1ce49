// The phone's AT modem: answers command lines ending in CR; "AT+MODE=n"
// answers OK and re-enumerates the phone in mode n, or ERROR when it has no
// such mode.
#pragma once

#include <string>

#include "serial_port.h"

namespace plx::lab {

class AtModem : public SerialResponder {
 public:
  static constexpr size_t kLineLimit = 512;

  explicit AtModem(ModeSwitchRequest switchMode) : switchMode_(std::move(switchMode)) {}

  Bytes OnHostBytes(const uint8_t* data, size_t size) override;

 private:
  std::string Execute(const std::string& line);

  ModeSwitchRequest switchMode_;
  std::string line_;  // the command line being received
};

}  // namespace plx::lab
