// The service's address for a library directory, one service a directory:
// on POSIX a Unix-domain socket in the directory, on Windows a named pipe
// whose name derives from the directory. The service listens on it and
// accepts clients; a client connects to it.
#pragma once

#include <memory>
#include <string>

#include "endpoint_connection.h"

namespace plxctl {

class LocalEndpoint {
 public:
  LocalEndpoint();
  ~LocalEndpoint();  // Close()
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  // The address of the service for `directory` (canonical, as the caller
  // has made it): the socket's path or the pipe's name. False with `error`
  // when the directory cannot have one (a path too long for a socket).
  static bool Address(const std::string& directory, std::string& address, std::string& error);

  // Takes the address for this process, for the current user only. False
  // with `error` when a service already runs for the directory or the
  // system refuses; a socket that a dead service left is replaced.
  bool Listen(const std::string& directory, std::string& error);
  // Blocks until the next client: its connection. nullptr once Wake() has
  // been called (`error` empty), or when the system refused (`error` says
  // why; a later call may succeed).
  std::unique_ptr<EndpointConnection> Accept(std::string& error);
  // From any thread: Accept returns nullptr, now and from now on.
  void Wake();
  // Gives the address up: a new service may take it. Clients already
  // accepted keep their connections.
  void Close();

  // A client's connection to the service for `directory`. nullptr with
  // `error` empty when no service runs there (no address, or a stale
  // socket): at once, without a time-out.
  static std::unique_ptr<EndpointConnection> Connect(const std::string& directory,
                                                     std::string& error);

  static std::string AlreadyRuns(const std::string& directory) {
    return "a service already runs for " + directory;
  }

 private:
  struct State;  // the system's listening socket or pipe instance
  std::unique_ptr<State> state_;
};

}  // namespace plxctl
