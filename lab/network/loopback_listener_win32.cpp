#include "lab/network/loopback_listener.h"
#include "os/win32/windows_api.h"

namespace plx::lab {
namespace {

constexpr int kBacklog = 8;
constexpr WORD kSocketsVersion = MAKEWORD(2, 2);

SOCKET Socket(intptr_t socket) { return static_cast<SOCKET>(socket); }

bool Ready(SOCKET socket, uint32_t timeoutMs) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  return ::select(0, &ready, nullptr, nullptr, &limit) > 0;
}

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (socket_ != kNone) ::closesocket(Socket(socket_));
}

int LoopbackConnection::Receive(void* buffer, size_t capacity, uint32_t timeoutMs) {
  if (!Ready(Socket(socket_), timeoutMs)) return kTimedOut;
  const int received =
      ::recv(Socket(socket_), static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

bool LoopbackConnection::SendAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const int sent = ::send(Socket(socket_), bytes, static_cast<int>(size), 0);
    if (sent == SOCKET_ERROR || sent == 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Windows lets a second listener share a port only with SO_REUSEADDR, which
// is left off here so that a taken port is refused as it is for the service
// the lab stands in for; SO_EXCLUSIVEADDRUSE keeps others off it in turn.
bool LoopbackListener::Listen(const char* address, uint16_t port) {
  Close();
  return Bind(address, port, kBacklog);
}

// Backlog 0 holds one connection; the one made here takes that place.
bool LoopbackListener::ListenFull(const char* address, uint16_t port) {
  Close();
  if (!Bind(address, port, 0)) return false;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = ::htons(port);
  peer.sin_addr.s_addr = ::inet_addr(address);
  if (fd == INVALID_SOCKET || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
    Close();
    return false;
  }
  filler_ = static_cast<intptr_t>(fd);
  return true;
}

bool LoopbackListener::Bind(const char* address, uint16_t port, int backlog) {
  WSADATA data{};
  if (::WSAStartup(kSocketsVersion, &data) != 0) return false;
  started_ = true;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return false;
  BOOL exclusive = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = ::htons(port);
  local.sin_addr.s_addr = ::inet_addr(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::closesocket(fd);
    return false;
  }
  socket_ = static_cast<intptr_t>(fd);
  return true;
}

LoopbackConnection LoopbackListener::Accept(uint32_t timeoutMs) {
  if (socket_ == LoopbackConnection::kNone || !Ready(Socket(socket_), timeoutMs))
    return LoopbackConnection();
  const SOCKET fd = ::accept(Socket(socket_), nullptr, nullptr);
  return fd == INVALID_SOCKET ? LoopbackConnection()
                              : LoopbackConnection(static_cast<intptr_t>(fd));
}

void LoopbackListener::Close() {
  if (socket_ != LoopbackConnection::kNone) ::closesocket(Socket(socket_));
  socket_ = LoopbackConnection::kNone;
  if (filler_ != LoopbackConnection::kNone) ::closesocket(Socket(filler_));
  filler_ = LoopbackConnection::kNone;
  if (started_) ::WSACleanup();
  started_ = false;
}

}  // namespace plx::lab
