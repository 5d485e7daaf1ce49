#include "connection_output.h"

#include "service_protocol.h"

namespace plxctl {

void ConnectionOutput::Out(std::string_view text) {
  if (!text.empty()) Send(ServiceProtocol::Out(text));
}

void ConnectionOutput::Err(std::string_view text) {
  if (!text.empty()) Send(ServiceProtocol::Err(text));
}

void ConnectionOutput::Exit(int status) { Send(ServiceProtocol::Exit(status)); }

bool ConnectionOutput::ReaderThere() const {
  if (gone_) return false;
  if (!connection_.PeerGone()) return true;
  gone_ = true;
  return false;
}

// A command whose client has gone runs to its end unheard: no more writes.
void ConnectionOutput::Send(const std::string& record) {
  if (!gone_ && !connection_.WriteAll(record)) gone_ = true;
}

}  // namespace plxctl
