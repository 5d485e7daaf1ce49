#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "command/boot_command.h"
#include "command/boot_protocol.h"
#include "command/command_db.h"

namespace plx {

// The boot commands of the "Boot_Command" file. Records are only added
// while the file loads, under the base's load lock, and only read once it
// has loaded, so the map needs no lock of its own.
class BootCommandDB : public CommandDB {
 public:
  BootCommandDB() : CommandDB("boot_db") {}

  Result Load() override;
  // The protocol ID does not matter: boot commands have one framing.
  Result Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                const CommandRequest& request, CommandExchange& exchange) override;
  Result Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                CommandResponse* response, const CommandExchange& exchange) override;
  void ParseLine(const std::string& line) override;
  const CommandRecord* Lookup(const std::string& name) override;

 private:
  std::unordered_map<std::string, std::unique_ptr<BootCommand>> records_;
  BootProtocol protocol_;
};

}  // namespace plx
