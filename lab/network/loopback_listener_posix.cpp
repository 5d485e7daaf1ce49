#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lab/network/loopback_listener.h"

namespace plx::lab {
namespace {

constexpr int kBacklog = 8;

bool Ready(int fd, uint32_t timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (socket_ != kNone) ::close(static_cast<int>(socket_));
}

int LoopbackConnection::Receive(void* buffer, size_t capacity, uint32_t timeoutMs) {
  const int fd = static_cast<int>(socket_);
  if (!Ready(fd, timeoutMs)) return kTimedOut;
  const ssize_t received = ::recv(fd, buffer, capacity, 0);
  return received < 0 ? -1 : static_cast<int>(received);
}

bool LoopbackConnection::SendAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(static_cast<int>(socket_), bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool LoopbackListener::Listen(const char* address, uint16_t port) {
  Close();
  return Bind(address, port, kBacklog);
}

// Backlog 0 holds one connection; the one made here takes that place.
bool LoopbackListener::ListenFull(const char* address, uint16_t port) {
  Close();
  if (!Bind(address, port, 0)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, address, &peer.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (fd >= 0) ::close(fd);
    Close();
    return false;
  }
  filler_ = fd;
  return true;
}

bool LoopbackListener::Bind(const char* address, uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  // A port left in TIME_WAIT by the previous test is free to take again.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return false;
  }
  socket_ = fd;
  return true;
}

LoopbackConnection LoopbackListener::Accept(uint32_t timeoutMs) {
  if (socket_ == LoopbackConnection::kNone || !Ready(static_cast<int>(socket_), timeoutMs))
    return LoopbackConnection();
  const int fd = ::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? LoopbackConnection() : LoopbackConnection(fd);
}

void LoopbackListener::Close() {
  if (socket_ != LoopbackConnection::kNone) ::close(static_cast<int>(socket_));
  socket_ = LoopbackConnection::kNone;
  if (filler_ != LoopbackConnection::kNone) ::close(static_cast<int>(filler_));
  filler_ = LoopbackConnection::kNone;
}

}  // namespace plx::lab
