#pragma once

#include <cstdint>

#include "command/command_record.h"

namespace plx {

// A test command: `code` is the opcode (its low 16 bits go on the wire).
class TestCommand : public CommandRecord {
 public:
  uint32_t GetTimeout() const override { return static_cast<uint32_t>(timeout); }

  int32_t anyLength = 0;      // not 0: the payload may have any length
  int32_t payloadLength = 0;  // the required payload length when anyLength is 0
  int32_t reserved = 0;       // kept from the file, used by nothing
  int32_t timeout = 0;
};

}  // namespace plx
