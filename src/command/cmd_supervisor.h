#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/command_db.h"
#include "command/command_exchange.h"
#include "core/result_codes.h"
#include "plx/plx_core.h"

namespace plx {

class CInterface;

// Runs one command on one interface of one device and returns the reply.
// Interface types 2, 21 and 1000 to 1005 have a command database each; any
// other type sends the command name as raw text.
class CmdSupervisor {
 public:
  static constexpr uint32_t kWorkingBufferSize = 5000;
  static constexpr uint32_t kRawTimeoutMs = 8000;

  Result Execute(const CommandRequest& request, CommandResponse* response);
  // The database of a protocol type, made on first use; none for a raw type
  // or when it cannot be made. A command holds its database until it ends,
  // so a Cleanup meanwhile leaves it alive for that command.
  std::shared_ptr<CommandDB> GetDB(uint32_t interfaceType);
  static bool IsProtocolType(uint32_t interfaceType);
  void Cleanup();

 private:
  // One command's state, on the stack of the thread that runs it.
  struct Command {
    const CommandRequest& request;
    CommandResponse* response;
    CInterface& target;
    std::string name;
    uint32_t timeoutMs = 0;
    std::vector<uint8_t> buffer;  // the working buffer: the request, then the reply
    uint32_t length = 0;          // bytes of the buffer in use
  };

  Result ExecuteProtocol(Command& command);
  Result ExecuteRaw(Command& command);
  // `db` and `exchange` are none for a raw type.
  Result Exchange(Command& command, CommandDB* db, uint32_t protocolId,
                  const CommandExchange* exchange);
  Result ReadReply(Command& command, CommandDB* db, uint32_t protocolId,
                   const CommandExchange* exchange);

  std::recursive_mutex lock_;  // guards databases_
  std::map<uint32_t, std::shared_ptr<CommandDB>> databases_;
};

}  // namespace plx
