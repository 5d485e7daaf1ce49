// The service's address on POSIX: the socket "plxctl.sock" in the library
// directory, with "plxctl.lock" beside it. The service holds a lock on the
// lock file for its life: the kernel drops it when the process ends, even
// killed, so a live lock is a live service and a socket without one is
// stale and may be replaced. (The lock file stays: removing a lock file
// that another starter has just opened would let two services in.)
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoint_handle_posix.h"
#include "local_endpoint.h"

namespace plxctl {
namespace {

constexpr char kSocketName[] = "plxctl.sock";
constexpr char kLockName[] = "plxctl.lock";
constexpr int kBacklog = 16;
constexpr mode_t kOwnerOnly = 0600;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool SocketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Under the lock: a socket left by a dead service goes; anything else of
// that name is not ours to remove.
bool ClearStale(const std::string& path, std::string& error) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return true;
    error = SystemError("cannot look at " + path);
    return false;
  }
  if (!S_ISSOCK(seen.st_mode)) {
    error = path + " is in the way of the service's socket: it is not a socket";
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = SystemError("cannot remove the stale socket " + path);
    return false;
  }
  return true;
}

// bind, then chmod, then listen: until listen() a connection is refused,
// so no one connects while the socket still has the umask's mode. (A
// umask would change the mode of every file the process makes meanwhile,
// the library's log among them.)
int MakeListener(const std::string& path, std::string& error) {
  sockaddr_un address;
  SocketAddress(path, address);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = SystemError("cannot make a socket");
    return -1;
  }
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = SystemError("cannot make the socket " + path);
  } else if (::chmod(path.c_str(), kOwnerOnly) != 0) {
    error = SystemError("cannot make the socket " + path + " the user's own");
    ::unlink(path.c_str());
  } else if (::listen(listener, kBacklog) != 0) {
    error = SystemError("cannot listen on " + path);
    ::unlink(path.c_str());
  } else {
    return listener;
  }
  ::close(listener);
  return -1;
}

}  // namespace

struct LocalEndpoint::State {
  std::string path;  // the socket's
  int lock = -1;     // the lock file, locked while listening
  int listener = -1;
  int wakeRead = -1;  // a pipe: Wake() writes a byte
  int wakeWrite = -1;
  ino_t socketInode = 0;  // the socket file this service made
  dev_t socketDevice = 0;
};

LocalEndpoint::LocalEndpoint() = default;

LocalEndpoint::~LocalEndpoint() { Close(); }

bool LocalEndpoint::Address(const std::string& directory, std::string& address,
                            std::string& error) {
  const std::string path = directory + "/" + kSocketName;
  sockaddr_un unused;
  if (!SocketAddress(path, unused)) {
    error = "the service's socket " + path + " is too long for a local socket (" +
            std::to_string(path.size()) + " bytes, at most " +
            std::to_string(sizeof(unused.sun_path) - 1) + "): use a shorter library directory";
    return false;
  }
  address = path;
  return true;
}

bool LocalEndpoint::Listen(const std::string& directory, std::string& error) {
  Close();
  auto state = std::make_unique<State>();
  if (!Address(directory, state->path, error)) return false;
  const std::string lockPath = directory + "/" + kLockName;
  state->lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kOwnerOnly);
  if (state->lock < 0) {
    error = SystemError("cannot open " + lockPath);
    return false;
  }
  if (::flock(state->lock, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? AlreadyRuns(directory) : SystemError("cannot lock " + lockPath);
    CloseIfOpen(state->lock);
    return false;
  }
  int wake[2];
  if (!ClearStale(state->path, error) || (state->listener = MakeListener(state->path, error)) < 0) {
    CloseIfOpen(state->lock);
    return false;
  }
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = SystemError("cannot make a pipe");
    ::unlink(state->path.c_str());
    CloseIfOpen(state->listener);
    CloseIfOpen(state->lock);
    return false;
  }
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  struct stat made {};
  if (::lstat(state->path.c_str(), &made) == 0) {
    state->socketInode = made.st_ino;
    state->socketDevice = made.st_dev;
  }
  state_ = std::move(state);
  return true;
}

std::unique_ptr<EndpointConnection> LocalEndpoint::Accept(std::string& error) {
  error.clear();
  if (!state_) return nullptr;
  pollfd watched[] = {{state_->listener, POLLIN, 0}, {state_->wakeRead, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = SystemError("cannot wait for clients");
      return nullptr;
    }
    if (watched[1].revents != 0) return nullptr;
    const int client = ::accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      auto handle = std::make_unique<EndpointConnection::Handle>();
      handle->fd = client;
      return std::make_unique<EndpointConnection>(std::move(handle));
    }
    // A client that gave up between the poll and the accept.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    error = SystemError("cannot accept a client");
    return nullptr;
  }
}

void LocalEndpoint::Wake() {
  if (!state_) return;
  const char byte = 1;
  // The pipe is never read: one byte keeps it readable for good.
  [[maybe_unused]] const ssize_t written = ::write(state_->wakeWrite, &byte, 1);
}

void LocalEndpoint::Close() {
  if (!state_) return;
  // Only the socket this service made: one put there since by hand stays.
  struct stat seen {};
  if (::lstat(state_->path.c_str(), &seen) == 0 && seen.st_ino == state_->socketInode &&
      seen.st_dev == state_->socketDevice) {
    ::unlink(state_->path.c_str());
  }
  CloseIfOpen(state_->listener);
  CloseIfOpen(state_->wakeRead);
  CloseIfOpen(state_->wakeWrite);
  CloseIfOpen(state_->lock);
  state_.reset();
}

std::unique_ptr<EndpointConnection> LocalEndpoint::Connect(const std::string& directory,
                                                           std::string& error) {
  error.clear();
  std::string path;
  std::string tooLong;
  // A directory that cannot have a socket has no service either.
  if (!Address(directory, path, tooLong)) return nullptr;
  sockaddr_un address;
  SocketAddress(path, address);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = SystemError("cannot make a socket");
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // No socket, or one that nobody listens on: no service.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != ENOTDIR) {
      error = SystemError("cannot reach the service at " + path);
    }
    ::close(fd);
    return nullptr;
  }
  auto handle = std::make_unique<EndpointConnection::Handle>();
  handle->fd = fd;
  return std::make_unique<EndpointConnection>(std::move(handle));
}

}  // namespace plxctl
