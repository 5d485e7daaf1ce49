#pragma once

#include <cstdint>
#include <string>

namespace plx {

// One named command of a command database file. A database owns its records
// for its whole life; protocols and the command supervisor only borrow them.
class CommandRecord {
 public:
  virtual ~CommandRecord() = default;
  // The command's own time-out in milliseconds; 0 means none given.
  virtual uint32_t GetTimeout() const = 0;

  std::string name;
  uint32_t code = 0;
};

}  // namespace plx
