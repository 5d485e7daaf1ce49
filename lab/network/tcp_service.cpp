#include "lab/network/tcp_service.h"

#include <utility>

namespace plx::lab {

bool TcpService::Start(const std::string& address, uint16_t port, Serve serve) {
  Stop();
  if (!listener_.Listen(address.c_str(), port)) return false;
  serve_ = std::move(serve);
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool TcpService::StartUnaccepted(const std::string& address, uint16_t port) {
  Stop();
  stopping_ = false;
  return listener_.ListenFull(address.c_str(), port);
}

void TcpService::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  listener_.Close();
}

void TcpService::AcceptLoop() {
  while (!stopping_) {
    LoopbackConnection connection = listener_.Accept(kPollMs);
    if (!connection) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    connections_.emplace_back(
        [this, accepted = std::move(connection)]() mutable { serve_(accepted, stopping_); });
  }
}

}  // namespace plx::lab
