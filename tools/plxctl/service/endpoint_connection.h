// One connection between a plxctl client and the service: a stream of bytes
// read line by line. Both ends use it; the Unix-domain socket or the named
// pipe under it is the connection's own and closes with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plxctl {

class EndpointConnection {
 public:
  enum class ReadResult {
    kLine,      // a whole line, without its '\n'
    kEnd,       // the other end closed (a partial last line is dropped)
    kTooLong,   // `max` bytes came without a '\n'
    kTimedOut,  // the deadline passed
    kStopped,   // Shutdown() was called, or `cancel` turned true
    kFailed,    // the system refused the read
  };
  struct ReadLimits {
    size_t max = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Looked at a few times a second: a client's Ctrl-C.
    const std::atomic<bool>* cancel = nullptr;
  };

  struct Handle;  // the system's socket or pipe, with what waits on it
  explicit EndpointConnection(std::unique_ptr<Handle> handle);
  ~EndpointConnection();
  EndpointConnection(const EndpointConnection&) = delete;
  EndpointConnection& operator=(const EndpointConnection&) = delete;

  // Blocks until a line, the end, the deadline or a stop. One reader at a
  // time; bytes after the line stay for the next call.
  ReadResult ReadLine(const ReadLimits& limits, std::string& line);
  // All of `bytes`, or false: the other end has gone, or Shutdown().
  // Writers are serialised, so that records never interleave.
  bool WriteAll(std::string_view bytes);
  // Without blocking: true once the other end has closed or the connection
  // has failed. Input that comes meanwhile is thrown away: it is for a
  // connection whose reading is over.
  bool PeerGone();
  // From any thread: a blocked read or write returns, and every later one
  // fails; the other end sees the connection end.
  void Shutdown();

 private:
  enum class Peek { kNothing, kBytes, kEnd, kFailed, kStopped };
  // Appends what has come to `buffer_`, waiting at most `wait` for it.
  Peek Receive(std::chrono::milliseconds wait);
  // After the end of its input: whether the other end has gone both ways.
  // A client that only shut its sending side after its request still
  // reads what the command prints.
  bool PeerClosed();

  std::unique_ptr<Handle> handle_;
  std::mutex readLock_;
  std::mutex writeLock_;
  std::string buffer_;  // read but not yet taken; guarded by readLock_
  bool ended_ = false;  // the other end closed; guarded by readLock_
  std::atomic<bool> stopped_{false};
};

}  // namespace plxctl
