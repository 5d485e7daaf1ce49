#include "service_client.h"

#include "local_endpoint.h"
#include "service_protocol.h"

namespace plxctl {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

}  // namespace

bool ServiceClient::Connect(const std::string& directory, std::string& error) {
  directory_ = directory;
  connection_ = LocalEndpoint::Connect(directory, error);
  return connection_ != nullptr;
}

int ServiceClient::Ended(CommandOutput& output) const {
  output.Err("plxctl: the service for " + directory_ + " ended before the command finished\n");
  return kExitFailed;
}

int ServiceClient::Run(const std::vector<std::string>& args, CommandOutput& output,
                       const std::atomic<bool>* interrupted) {
  if (!connection_) return Ended(output);
  // The connection is for one command: it closes when Run returns.
  const std::unique_ptr<EndpointConnection> connection = std::move(connection_);
  // A service that refuses (busy) does so without reading the request and
  // closes: a write cut short may still have its answer to read.
  const bool sent = connection->WriteAll(ServiceProtocol::Request(args));
  EndpointConnection::ReadLimits limits;
  limits.max = ServiceProtocol::kMaxLine;
  limits.cancel = interrupted;
  for (;;) {
    std::string line;
    switch (connection->ReadLine(limits, line)) {
      case EndpointConnection::ReadResult::kLine:
        break;
      case EndpointConnection::ReadResult::kStopped:
        return kExitOk;
      case EndpointConnection::ReadResult::kTooLong:
        output.Err("plxctl: the service sent a record longer than " +
                   std::to_string(ServiceProtocol::kMaxLine) + " bytes\n");
        return kExitFailed;
      default:
        return Ended(output);
    }
    const ServiceProtocol::Record record = ServiceProtocol::ParseRecord(line);
    if (!sent && record.kind != ServiceProtocol::Kind::kError) return Ended(output);
    switch (record.kind) {
      case ServiceProtocol::Kind::kOut:
        output.Out(record.text);
        break;
      case ServiceProtocol::Kind::kErr:
        output.Err(record.text);
        break;
      case ServiceProtocol::Kind::kExit:
        return record.status;
      case ServiceProtocol::Kind::kError:
        output.Err("plxctl: the service for " + directory_ + " refused the command (" +
                   record.what + "): " + record.text + "\n");
        return kExitFailed;
      case ServiceProtocol::Kind::kNotUnderstood:
        output.Err("plxctl: the service for " + directory_ + " sent a record not understood\n");
        return kExitFailed;
    }
    // `watch | head -1`: the reader went, so the service's watch ends too.
    if (!output.ReaderThere()) return kExitOk;
  }
}

}  // namespace plxctl
