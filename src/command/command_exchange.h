#pragma once

#include <cstdint>

namespace plx {

class CommandRecord;

// What one command's Encode chose that the Decode of its own reply checks
// against. It lives on the stack of the command that runs, so commands of
// several phones through one database (one protocol object) never decode
// against each other's request.
struct CommandExchange {
  const CommandRecord* record = nullptr;  // the command's record (owned by its database), or none
  uint32_t sequence = 0;                  // the sequence number the request carried, if any
};

}  // namespace plx
