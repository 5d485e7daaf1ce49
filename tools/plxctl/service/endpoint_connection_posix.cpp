// A connection over a Unix-domain stream socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "endpoint_connection.h"
#include "endpoint_handle_posix.h"

namespace plxctl {
namespace {

// What one receive takes at most: records are short, a request at most the
// line cap, which takes a few rounds.
constexpr size_t kReceiveChunk = 64 * 1024;

}  // namespace

EndpointConnection::EndpointConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

EndpointConnection::~EndpointConnection() { ::close(handle_->fd); }

EndpointConnection::Peek EndpointConnection::Receive(std::chrono::milliseconds wait) {
  pollfd watched{handle_->fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (stopped_) return Peek::kStopped;
  if (ready < 0) return Peek::kFailed;
  if (ready == 0) return Peek::kNothing;
  const size_t had = buffer_.size();
  buffer_.resize(had + kReceiveChunk);
  ssize_t got = 0;
  do {
    got = ::recv(handle_->fd, buffer_.data() + had, kReceiveChunk, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  buffer_.resize(had + static_cast<size_t>(got > 0 ? got : 0));
  if (stopped_) return Peek::kStopped;
  if (got > 0) return Peek::kBytes;
  if (got == 0) return Peek::kEnd;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Peek::kNothing;
  // A peer that was killed with input unread resets the connection: for
  // the reader that is the end, as a close.
  return errno == ECONNRESET ? Peek::kEnd : Peek::kFailed;
}

// A socket whose peer closed (or was killed) hangs up; one whose peer shut
// only its sending side does not.
bool EndpointConnection::PeerClosed() {
  pollfd watched{handle_->fd, 0, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0 && (ready < 0 || (watched.revents & (POLLHUP | POLLERR)) != 0);
}

bool EndpointConnection::WriteAll(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(writeLock_);
  while (!bytes.empty()) {
    if (stopped_) return false;
    // MSG_NOSIGNAL: a client that went is a failed write, not SIGPIPE.
    const ssize_t sent = ::send(handle_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void EndpointConnection::Shutdown() {
  stopped_ = true;
  // Wakes a poll, a receive or a send blocked on the socket in another
  // thread; the descriptor itself stays until the destructor.
  ::shutdown(handle_->fd, SHUT_RDWR);
}

}  // namespace plxctl
