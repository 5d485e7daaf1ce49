// What a phone's test-command firmware answers: its framing and its table
// of commands. Plain data; the lab file fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lab/text_util.h"

namespace plx::lab {

enum class TestFraming { kDadu, kR3x };

// The answer to one opcode.
struct TestCommandSpec {
  uint16_t opcode = 0;
  Bytes reply;        // the reply's payload
  bool echo = false;  // the payload is the request's own payload instead
  std::optional<uint8_t>
      status;              // DADU status byte, R3X response code; default 8 with data, 6 without
  bool errorFlag = false;  // DADU: bit 2 of the flags byte
  bool silent = false;     // the phone takes the request and never answers it
  uint32_t polls = 0;      // control path: status polls that find nothing before it arrives
  // Control path: the size the status announces for it, when the firmware
  // gets it wrong; none announces the reply's real size.
  std::optional<uint16_t> announcedSize;
};

struct TestFirmwareSpec {
  // None: by bInterfaceProtocol, 1 DADU, anything else R3X.
  std::optional<TestFraming> framing;
  std::vector<TestCommandSpec> commands;
};

}  // namespace plx::lab
