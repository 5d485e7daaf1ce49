// The socket library and TCP client sockets, over ws2_32.
#include "os/port.h"
#include "os/win32/fault_switches.h"
#include "os/win32/windows_api.h"

namespace plx::os {

struct SocketObject {
  SOCKET socket = INVALID_SOCKET;
};

namespace {

bool Fail(int error) {
  ::WSASetLastError(error);
  return false;
}

// select() on the one socket; false with WSAETIMEDOUT when it is not ready
// in time. A connect that fails is reported through the except set.
bool WaitFor(SOCKET socket, bool forWrite, uint32_t timeoutMs) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  const int count =
      ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &limit);
  if (count == SOCKET_ERROR) return false;
  if (count == 0) return Fail(WSAETIMEDOUT);
  if (FD_ISSET(socket, &failed)) {
    int error = 0;
    int size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return Fail(error != 0 ? error : WSAECONNREFUSED);
  }
  return true;
}

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

bool StartSockets(uint16_t version, uint16_t* granted) {
  if (win32::FaultSwitches::Current().socketStartupFails) return false;
  WSADATA data{};
  if (::WSAStartup(version, &data) != 0) return false;
  if (granted != nullptr) *granted = data.wVersion;
  return true;
}

void CleanupSockets() { ::WSACleanup(); }

SocketHandle OpenTcpSocket() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return nullptr;
  return new SocketObject{socket};
}

// Windows reports a refused connect only after its own retries (about a
// second on loopback) and only through select's except set; the bound here
// covers those retries.
bool ConnectSocket(SocketHandle socket, const char* address, uint16_t port, uint32_t timeoutMs) {
  if (socket == nullptr || address == nullptr) return Fail(WSAEINVAL);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = ::htons(port);
  peer.sin_addr.s_addr = ::inet_addr(address);
  if (peer.sin_addr.s_addr == INADDR_NONE) return Fail(WSAEINVAL);
  if (!SetBlocking(socket->socket, false)) return false;
  bool connected = ::connect(socket->socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    connected = WaitFor(socket->socket, true, timeoutMs);
  }
  const int error = ::WSAGetLastError();
  SetBlocking(socket->socket, true);
  ::WSASetLastError(error);
  return connected;
}

int32_t SendSocket(SocketHandle socket, const void* data, uint32_t size) {
  if (socket == nullptr) return Fail(WSAENOTSOCK) ? 0 : -1;
  const int sent =
      ::send(socket->socket, static_cast<const char*>(data), static_cast<int>(size), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int32_t ReceiveSocket(SocketHandle socket, void* buffer, uint32_t capacity, uint32_t timeoutMs) {
  if (socket == nullptr) return Fail(WSAENOTSOCK) ? 0 : -1;
  if (!WaitFor(socket->socket, false, timeoutMs)) return -1;
  const int received =
      ::recv(socket->socket, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

void CloseSocket(SocketHandle socket) {
  if (socket == nullptr) return;
  ::closesocket(socket->socket);
  delete socket;
}

uint32_t SocketLastError() { return static_cast<uint32_t>(::WSAGetLastError()); }

}  // namespace plx::os
