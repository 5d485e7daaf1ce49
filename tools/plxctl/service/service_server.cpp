#include "service_server.h"

#include <exception>
#include <vector>

#include "connection_output.h"
#include "service_protocol.h"

namespace plxctl {
namespace {

// After the system refused an accept (out of descriptors): a pause, not a
// spin, before the next try.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

ServiceServer::ServiceServer(StationBackend& backend, size_t maxClients,
                             std::chrono::milliseconds requestTime)
    : backend_(backend), maxClients_(maxClients), requestTime_(requestTime) {}

ServiceServer::~ServiceServer() { Stop(); }

bool ServiceServer::Listen(const std::string& directory, std::string& error) {
  if (acceptor_.joinable()) {
    error = "the service listens already";
    return false;
  }
  if (!endpoint_.Listen(directory, error)) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = false;
  }
  acceptor_ = std::thread([this] { AcceptClients(); });
  return true;
}

bool ServiceServer::Stop(std::chrono::milliseconds patience) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
  }
  stopping_.notify_all();
  endpoint_.Wake();
  if (acceptor_.joinable()) acceptor_.join();
  endpoint_.Close();
  std::unique_lock<std::mutex> hold(lock_);
  for (Client& client : clients_) {
    if (client.connection) client.connection->Shutdown();
  }
  const auto allDone = [this] {
    for (const Client& client : clients_) {
      if (!client.done) return false;
    }
    return true;
  };
  bool ended = true;
  if (patience == kForever) {
    finished_.wait(hold, allDone);
  } else {
    ended = finished_.wait_for(hold, patience, allDone);
  }
  Reap(hold);
  return ended;
}

size_t ServiceServer::Clients() {
  std::unique_lock<std::mutex> hold(lock_);
  return Reap(hold);
}

void ServiceServer::AcceptClients() {
  for (;;) {
    std::string error;
    std::unique_ptr<EndpointConnection> connection = endpoint_.Accept(error);
    std::unique_lock<std::mutex> hold(lock_);
    if (stopped_) return;
    if (connection) {
      hold.unlock();
      Take(std::move(connection));
      continue;
    }
    if (error.empty()) return;  // woken: Stop()
    stopping_.wait_for(hold, kAcceptPause, [this] { return stopped_; });
  }
}

void ServiceServer::Take(std::unique_ptr<EndpointConnection> connection) {
  std::unique_lock<std::mutex> hold(lock_);
  if (Reap(hold) >= maxClients_) {
    hold.unlock();
    Refuse(*connection, ServiceProtocol::kBusy,
           "the service serves " + std::to_string(maxClients_) +
               " clients already: try again when one has finished");
    return;
  }
  Client& client = clients_.emplace_back();
  client.connection = std::move(connection);
  client.thread = std::thread([this, &client] { Serve(client); });
}

size_t ServiceServer::Reap(std::unique_lock<std::mutex>& held) {
  std::list<Client> finished;
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), clients_, it);
    it = next;
  }
  const size_t serving = clients_.size();
  held.unlock();
  for (Client& client : finished) client.thread.join();
  held.lock();
  return serving;
}

void ServiceServer::Serve(Client& client) {
  RunRequest(*client.connection);
  // The connection ends here, not when the thread is joined: the client
  // learns at once that the command is over.
  std::unique_ptr<EndpointConnection> ending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending = std::move(client.connection);
    client.done = true;
  }
  finished_.notify_all();
}

void ServiceServer::RunRequest(EndpointConnection& connection) {
  EndpointConnection::ReadLimits limits;
  limits.max = ServiceProtocol::kMaxLine;
  limits.deadline = std::chrono::steady_clock::now() + requestTime_;
  std::string line;
  switch (connection.ReadLine(limits, line)) {
    case EndpointConnection::ReadResult::kLine:
      break;
    case EndpointConnection::ReadResult::kTooLong:
      return Refuse(connection, ServiceProtocol::kBadRequest,
                    "longer than " + std::to_string(ServiceProtocol::kMaxLine) + " bytes");
    case EndpointConnection::ReadResult::kTimedOut:
      return Refuse(connection, ServiceProtocol::kBadRequest,
                    "no request within " + std::to_string(requestTime_.count()) + " ms");
    default:
      return;  // the client went before its request, or the service stops
  }
  std::vector<std::string> args;
  std::string message;
  if (!ServiceProtocol::ParseRequest(line, args, message)) {
    return Refuse(connection, ServiceProtocol::kBadRequest, message);
  }
  ConnectionOutput output(connection);
  int status = 0;
  try {
    status = backend_.Run(args, output);
  } catch (const std::exception& failure) {
    return Refuse(connection, ServiceProtocol::kFailed, failure.what());
  } catch (...) {
    return Refuse(connection, ServiceProtocol::kFailed, "the command failed");
  }
  output.Exit(status);
}

void ServiceServer::Refuse(EndpointConnection& connection, std::string_view what,
                           std::string_view message) {
  connection.WriteAll(ServiceProtocol::Error(what, message));
}

}  // namespace plxctl
