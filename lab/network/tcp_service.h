// One TCP service of a phone: a listener on the phone's loopback address
// and port, and a thread per connection that serves it until the host
// closes it or the service stops (the phone leaves), which closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/network/loopback_listener.h"

namespace plx::lab {

class TcpService {
 public:
  // How often the service's threads look whether it is stopping.
  static constexpr uint32_t kPollMs = 50;

  // Serves one connection; returns when the peer closed it or `stopping`.
  using Serve =
      std::function<void(LoopbackConnection& connection, const std::atomic<bool>& stopping)>;

  TcpService() = default;
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;
  ~TcpService() { Stop(); }

  // Listens on `address` and `port`; false when that is taken.
  bool Start(const std::string& address, uint16_t port, Serve serve);
  // Listens on `address` and `port` and never accepts (LoopbackListener's
  // ListenFull); false when that is taken.
  bool StartUnaccepted(const std::string& address, uint16_t port);
  // Stops listening and ends every connection; waits for their threads.
  void Stop();

 private:
  void AcceptLoop();

  LoopbackListener listener_;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::thread> connections_;
};

}  // namespace plx::lab
