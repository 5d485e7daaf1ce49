// A command's output sent to a service's client as records, for the
// command the service runs for it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "command_output.h"
#include "endpoint_connection.h"

namespace plxctl {

class ConnectionOutput : public CommandOutput {
 public:
  explicit ConnectionOutput(EndpointConnection& connection) : connection_(connection) {}

  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  // False from the first failed write on, or once the client has closed
  // its end (a client sends nothing after its request, so any end of its
  // input is the client going).
  bool ReaderThere() const override;
  // The command's last record: its exit status.
  void Exit(int status);

 private:
  void SendPieces(std::string_view text, std::string (*record)(std::string_view));
  void Send(const std::string& record);

  EndpointConnection& connection_;         // the server's client, which outlives the command
  mutable std::atomic<bool> gone_{false};  // learnt by ReaderThere() too
};

}  // namespace plxctl
