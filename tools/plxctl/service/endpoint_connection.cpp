// The line reading both systems share; endpoint_connection_posix.cpp and
// endpoint_connection_win32.cpp move the bytes.
#include "endpoint_connection.h"

#include <algorithm>

namespace plxctl {
namespace {

// How often a blocked read looks at `cancel` and the deadline.
constexpr std::chrono::milliseconds kReadSlice{100};

}  // namespace

EndpointConnection::ReadResult EndpointConnection::ReadLine(const ReadLimits& limits,
                                                            std::string& line) {
  std::lock_guard<std::mutex> hold(readLock_);
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos && end <= limits.max) {
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return ReadResult::kLine;
    }
    if (buffer_.size() > limits.max) return ReadResult::kTooLong;
    if (ended_) return ReadResult::kEnd;
    if (stopped_ || (limits.cancel != nullptr && *limits.cancel)) return ReadResult::kStopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= limits.deadline) return ReadResult::kTimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now);
    switch (Receive(std::max(std::chrono::milliseconds(1), std::min(kReadSlice, left)))) {
      case Peek::kEnd:
        ended_ = true;
        break;
      case Peek::kFailed:
        return ReadResult::kFailed;
      case Peek::kStopped:
        return ReadResult::kStopped;
      case Peek::kNothing:
      case Peek::kBytes:
        break;
    }
  }
}

bool EndpointConnection::PeerGone() {
  std::lock_guard<std::mutex> hold(readLock_);
  if (stopped_) return true;
  if (ended_) return PeerClosed();
  // What comes after the request is no one's: thrown away, so that a
  // client that keeps sending cannot fill the service's memory.
  const size_t kept = buffer_.size();
  const Peek seen = Receive(std::chrono::milliseconds(0));
  buffer_.resize(kept);
  switch (seen) {
    case Peek::kNothing:
    case Peek::kBytes:
      return false;
    case Peek::kEnd:
      ended_ = true;
      return PeerClosed();
    case Peek::kFailed:
    case Peek::kStopped:
      return true;
  }
  return true;
}

}  // namespace plxctl
