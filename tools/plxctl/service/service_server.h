// The service's side of the local endpoint: accepts plxctl clients, each on
// a thread of its own, and runs each one's command on the backend with its
// output sent back as records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "endpoint_connection.h"
#include "local_endpoint.h"
#include "station_backend.h"

namespace plxctl {

class ServiceServer {
 public:
  // Clients served at once. One more is told {"error": {"what": "busy"}}
  // and closed at once: a station runs a handful of tools, so this many at
  // once means a tool that leaks connections.
  static constexpr size_t kMaxClients = 32;
  // How long a client has to send its request after it connects.
  static constexpr std::chrono::milliseconds kRequestTime{30000};
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

  explicit ServiceServer(StationBackend& backend, size_t maxClients = kMaxClients,
                         std::chrono::milliseconds requestTime = kRequestTime);
  ~ServiceServer();  // Stop()
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Takes the directory's address and accepts clients from now on. False
  // with `error` ("a service already runs for DIR", ...).
  bool Listen(const std::string& directory, std::string& error);
  // Stops accepting and gives the address up; every client's connection
  // ends (a watch sees ReaderThere() false, a transfer's write fails) and
  // its thread is joined once the backend's Run returns. True when every
  // command has ended within `patience`; false when some still run (a
  // switch waiting out its time-out): the next Stop() or the destructor
  // joins them, as the backend must outlive them.
  bool Stop(std::chrono::milliseconds patience = kForever);
  // Clients being served now (for tests and the service's status).
  size_t Clients();

 private:
  struct Client {
    // Guarded by lock_ (the pointer; the connection is the thread's): the
    // thread drops it when done, Stop() shuts it down.
    std::unique_ptr<EndpointConnection> connection;
    std::thread thread;
    bool done = false;  // guarded by lock_: the thread has nothing left to do
  };

  void AcceptClients();
  void Take(std::unique_ptr<EndpointConnection> connection);
  void Serve(Client& client);
  void RunRequest(EndpointConnection& connection);
  void Refuse(EndpointConnection& connection, std::string_view what, std::string_view message);
  // Joins the threads that have finished; the number still serving.
  size_t Reap(std::unique_lock<std::mutex>& held);

  StationBackend& backend_;
  const size_t maxClients_;
  const std::chrono::milliseconds requestTime_;
  LocalEndpoint endpoint_;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable stopping_;  // wakes the acceptor's pause after a failed accept
  std::condition_variable finished_;  // a client's thread is done
  bool stopped_ = false;              // guarded by lock_
  std::list<Client> clients_;         // guarded by lock_; a Client stays until joined
};

}  // namespace plxctl
