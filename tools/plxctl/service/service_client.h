// A plxctl command run by the service for its library directory: the
// request sent, the records relayed to the command's output as they come.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "command_output.h"
#include "endpoint_connection.h"

namespace plxctl {

class ServiceClient {
 public:
  // True when a service runs for `directory` and took the connection;
  // false with `error` empty when none runs (at once: a plxctl command then
  // runs as without a service), with `error` when one is there but cannot
  // be reached.
  bool Connect(const std::string& directory, std::string& error);
  // Runs `args` (the words after the program's name) on the service,
  // relaying its output; the command's exit status. 1 with a message on
  // the output's stderr when the service refuses the request or ends
  // before the command. `interrupted` (a watch's Ctrl-C) ends the command
  // by closing the connection: status 0, as a watch ended by Ctrl-C. An
  // output whose reader has gone does the same.
  int Run(const std::vector<std::string>& args, CommandOutput& output,
          const std::atomic<bool>* interrupted = nullptr);

 private:
  int Ended(CommandOutput& output) const;

  std::string directory_;
  std::unique_ptr<EndpointConnection> connection_;
};

}  // namespace plxctl
