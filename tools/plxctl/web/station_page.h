// The station page: an HTTP server, on loopback unless told otherwise, that
// shows the service's station live and runs commands on its phones, over
// the service's backend. Every request needs the page's token.
#pragma once

#include <httplib.h>

#include <atomic>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "page_access.h"
#include "phone_request.h"
#include "station_backend.h"

namespace plxctl {

class StationPage {
 public:
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr size_t kEventsPerReply = 1000;
  static constexpr size_t kWorkers = 32;  // each open stream holds one

  // `address`: HOST:PORT as --http takes it (127.0.0.1:8080, [::1]:0; port 0
  // picks a free one). Warnings (an address beyond this machine) go to
  // `warnings`.
  StationPage(StationBackend& backend, std::string address, std::ostream& warnings);
  ~StationPage();
  StationPage(const StationPage&) = delete;
  StationPage& operator=(const StationPage&) = delete;

  // Binds and serves on threads of its own: the page's address with its
  // token (http://127.0.0.1:PORT/?token=...), or nullopt with `error`.
  std::optional<std::string> Start(std::string& error);
  // Ends open streams and requests; returns once the server has stopped.
  void Stop();

 private:
  bool ParseAddress(std::string& error);
  void Route();
  httplib::Server::HandlerResponse Admit(const httplib::Request& request,
                                         httplib::Response& response);
  void Page(httplib::Response& response);
  void Command(const std::vector<std::string>& args, httplib::Response& response);
  void Events(const httplib::Request& request, httplib::Response& response);
  void Stream(const httplib::Request& request, httplib::Response& response);
  bool Pump(uint64_t& after, unsigned& idle, httplib::DataSink& sink);
  void OnPhones(PhoneRequest::Kind kind, const httplib::Request& request,
                httplib::Response& response);

  StationBackend& backend_;
  const std::string address_;
  std::ostream& warnings_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<PageAccess> access_;
  httplib::Server server_;
  std::thread serving_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};  // the server's loop has ended
};

}  // namespace plxctl
