// TCP client sockets over BSD sockets, with errors in Windows Sockets numbers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/port.h"

namespace plx::os {

struct SocketObject {
  int fd = -1;
};

namespace {

thread_local uint32_t lastSocketError = 0;

constexpr uint32_t kWsaBaseError = 10000;  // WSABASEERR; the BSD numbers follow it on Windows
constexpr uint32_t kWsaEInval = 10022;     // WSAEINVAL

struct ErrnoToWsa {
  int error;
  uint32_t wsa;
};
constexpr ErrnoToWsa kErrors[] = {
    {ECONNREFUSED, kWsaEConnRefused}, {ETIMEDOUT, kWsaETimedOut}, {ECONNRESET, kWsaEConnReset},
    {EPIPE, kWsaEConnReset},          {EINVAL, kWsaEInval},
};

bool Fail(int error) {
  lastSocketError = kWsaBaseError + static_cast<uint32_t>(error);
  for (const ErrnoToWsa& entry : kErrors) {
    if (entry.error == error) lastSocketError = entry.wsa;
  }
  return false;
}

// Waits for `events` on the socket; false with the socket error set when
// they do not come in time.
bool WaitFor(int fd, short events, uint32_t timeoutMs) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Fail(ETIMEDOUT);
  return ready > 0 || Fail(errno);
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool FinishConnect(int fd, uint32_t timeoutMs) {
  if (!WaitFor(fd, POLLOUT, timeoutMs)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Fail(errno);
  return error == 0 || Fail(error);
}

}  // namespace

SocketHandle OpenTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  return new SocketObject{fd};
}

bool ConnectSocket(SocketHandle socket, const char* address, uint16_t port, uint32_t timeoutMs) {
  if (socket == nullptr || address == nullptr) return Fail(EINVAL);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1) return Fail(EINVAL);
  // Non-blocking for the connect alone, so that its wait has a bound.
  if (!SetBlocking(socket->fd, false)) return Fail(errno);
  bool connected = ::connect(socket->fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected)
    connected = errno == EINPROGRESS ? FinishConnect(socket->fd, timeoutMs) : Fail(errno);
  const uint32_t error = lastSocketError;
  SetBlocking(socket->fd, true);
  lastSocketError = error;
  return connected;
}

int32_t SendSocket(SocketHandle socket, const void* data, uint32_t size) {
  if (socket == nullptr) return Fail(EINVAL) ? 0 : -1;
  ssize_t sent;
  do {
    sent = ::send(socket->fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) Fail(errno);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

int32_t ReceiveSocket(SocketHandle socket, void* buffer, uint32_t capacity, uint32_t timeoutMs) {
  if (socket == nullptr) return Fail(EINVAL) ? 0 : -1;
  if (!WaitFor(socket->fd, POLLIN, timeoutMs)) return -1;
  ssize_t received;
  do {
    received = ::recv(socket->fd, buffer, capacity, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) Fail(errno);
  return received < 0 ? -1 : static_cast<int32_t>(received);
}

void CloseSocket(SocketHandle socket) {
  if (socket == nullptr) return;
  ::close(socket->fd);
  delete socket;
}

uint32_t SocketLastError() { return lastSocketError; }

}  // namespace plx::os
