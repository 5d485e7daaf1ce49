// What both test-command framings check before they encode a request.
#pragma once

#include <cstdint>

#include "command/command_result_codes.h"
#include "command/test_command.h"

namespace plx {

// The test command of `record` when the request can be encoded behind a
// header of `headerSize` bytes; otherwise null, with the reason logged under
// the caller's `kLogTag` and its code in `result`.
const TestCommand* CheckTestCommandRequest(const char* kLogTag, const CommandRecord* record,
                                           const uint8_t* data, uint32_t dataLength,
                                           const uint8_t* buffer, const uint32_t* length,
                                           uint32_t headerSize, Result& result);

}  // namespace plx
