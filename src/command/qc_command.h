#pragma once

#include <cstdint>

#include "command/command_record.h"

namespace plx {

// A diagnostic command: `code` is the packet's first byte; a subsystem
// request adds the subsystem ID's low byte and the subsystem command's low
// 16 bits. `name` is stored in lower case.
class QCCommand : public CommandRecord {
 public:
  uint32_t GetTimeout() const override { return static_cast<uint32_t>(timeout); }

  uint32_t subsystemId = 0;
  uint32_t subsystemCommand = 0;
  bool hasSubsystem = false;
  int32_t timeout = 0;
};

}  // namespace plx
