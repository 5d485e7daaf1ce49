// Where a command's output goes: the process's stdout and stderr, or the
// connection of a service's client.
#pragma once

#include <string_view>

namespace plxctl {

class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  virtual void Out(std::string_view text) = 0;  // what plxctl prints on stdout
  virtual void Err(std::string_view text) = 0;  // what it prints on stderr
  // False once the reader has gone (a client that disconnected, a closed
  // pipe): a watch ends, any other command runs to its end unheard.
  virtual bool ReaderThere() const = 0;
};

}  // namespace plxctl
