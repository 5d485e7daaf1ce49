// A TCP listener on a loopback address, for the lab's network services: the
// real sockets of the build's system (BSD sockets, or Windows Sockets), so
// that the library's own socket calls meet a real peer. One implementation
// file per system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx::lab {

// A connection the listener accepted; closed by its owner.
class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(intptr_t socket) : socket_(socket) {}
  LoopbackConnection(LoopbackConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = kNone;
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  ~LoopbackConnection();

  explicit operator bool() const { return socket_ != kNone; }
  // One receive once bytes come within `timeoutMs`: the count, 0 when the
  // peer closed, kTimedOut when nothing came, -1 on failure.
  int Receive(void* buffer, size_t capacity, uint32_t timeoutMs);
  bool SendAll(const void* data, size_t size);

  static constexpr intptr_t kNone = -1;
  static constexpr int kTimedOut = -2;

 private:
  intptr_t socket_ = kNone;
};

class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { Close(); }

  // Binds `address` (dotted IPv4 text, in 127.0.0.0/8) and `port` and
  // listens; false when the address is taken or the system refuses.
  bool Listen(const char* address, uint16_t port);
  // Listens with a queue of one and fills it with a connection of its own
  // that it never accepts: as a hung service's full queue, the system drops
  // every later connection request unanswered, so a connect to it waits
  // until the connecting side gives up. False as Listen.
  bool ListenFull(const char* address, uint16_t port);
  // The next connection within `timeoutMs`; an empty one when none came.
  LoopbackConnection Accept(uint32_t timeoutMs);
  void Close();

 private:
  bool Bind(const char* address, uint16_t port, int backlog);

  intptr_t socket_ = LoopbackConnection::kNone;
  intptr_t filler_ = LoopbackConnection::kNone;  // ListenFull's own connection
  bool started_ = false;                         // the system's socket library was started for it
};

}  // namespace plx::lab
