#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "command/command_db.h"
#include "command/protocol.h"
#include "command/test_command.h"

namespace plx {

// The test commands of the "Test_Command" file. Each call names its framing
// by the interface's protocol ID; the protocol of an ID is made on first use
// and lives as long as the database, so its sequence counter runs on across
// commands.
class TestCommandDB : public CommandDB {
 public:
  static constexpr uint32_t kDaduProtocolId = 1;
  static constexpr uint32_t kR3xProtocolId = 2;

  TestCommandDB() : CommandDB("tc_db") {}

  Result Load() override;
  Result Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                const CommandRequest& request, CommandExchange& exchange) override;
  Result Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                CommandResponse* response, const CommandExchange& exchange) override;
  void ParseLine(const std::string& line) override;
  const CommandRecord* Lookup(const std::string& name) override;
  // The protocol of that ID, or none for an ID without one.
  Protocol* GetProtocol(uint32_t protocolId);

 private:
  std::recursive_mutex recordLock_;  // guards records_
  std::unordered_map<std::string, std::unique_ptr<TestCommand>> records_;
  std::recursive_mutex protocolLock_;  // guards protocols_
  std::unordered_map<uint32_t, std::unique_ptr<Protocol>> protocols_;
};

}  // namespace plx
