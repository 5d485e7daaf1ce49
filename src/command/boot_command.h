#pragma once

#include <cstdint>
#include <string>

#include "command/command_record.h"

namespace plx {

// A boot command: a text frame carrying the name and, in data mode 1, a data
// block. `code` stays 0.
class BootCommand : public CommandRecord {
 public:
  static constexpr int32_t kNoData = 0;
  static constexpr int32_t kWithData = 1;
  static constexpr int32_t kAnyLength = -1;
  static constexpr int32_t kPassReplyData = 1;

  uint32_t GetTimeout() const override { return static_cast<uint32_t>(timeout); }

  int32_t dataMode = kNoData;
  int32_t dataLength = 0;  // exact data length, or kAnyLength
  int32_t responseMode = 0;
  std::string responseName;  // the name a reply must carry in kPassReplyData mode
  int32_t timeout = 0;
};

}  // namespace plx
