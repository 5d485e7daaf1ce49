#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "command/command_db.h"
#include "command/protocol.h"
#include "command/qc_command.h"

namespace plx {

// The diagnostic commands of the "QC_Command" file, found by name without
// regard to case.
class QCCommandDB : public CommandDB {
 public:
  QCCommandDB() : CommandDB("qc_cmd_db") {}

  Result Load() override;
  // The protocol ID does not matter: diagnostic commands have one framing.
  Result Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                const CommandRequest& request, CommandExchange& exchange) override;
  Result Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                CommandResponse* response, const CommandExchange& exchange) override;
  ReplySpan FindReply(uint32_t protocolId, const uint8_t* bytes, uint32_t size,
                      const CommandExchange& exchange) override;
  void ParseLine(const std::string& line) override;
  const CommandRecord* Lookup(const std::string& name) override;

 private:
  Protocol* GetProtocol(bool create);

  std::recursive_mutex recordLock_;                                      // guards records_
  std::unordered_map<std::string, std::unique_ptr<QCCommand>> records_;  // lower-case names
  std::recursive_mutex
      protocolLock_;  // guards protocol_; taken after no other lock of the database
  std::unique_ptr<Protocol> protocol_;  // made by the first Encode; lives as long as the database
};

}  // namespace plx
