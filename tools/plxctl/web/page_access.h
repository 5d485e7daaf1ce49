// Who may use the station page: a request for the address served (the Host
// header; a name that resolves there by a trick is refused), from no other
// page (the Origin header), with the page's token (a bearer token, or once
// in the page's own address).
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

namespace plxctl {

class PageAccess {
 public:
  enum class Verdict { kAllowed, kUnauthorized, kMisdirected, kForbidden };

  static constexpr size_t kTokenBytes = 32;

  // `host` as the page is bound and visited (127.0.0.1, ::1, a name).
  PageAccess(std::string host, int port, std::string token);

  // kTokenBytes from the system's random source, as hexadecimal; empty
  // when the source fails (a page with a guessable token is worse than none).
  static std::string RandomHex(size_t bytes);
  static bool IsLoopback(const std::string& host);
  static bool IsWildcard(const std::string& host);
  // A comparison whose time depends only on the lengths.
  static bool SameText(const std::string& a, const std::string& b);

  Verdict Check(const httplib::Request& request) const;
  // host:port as in a URL ([::1]:8080).
  const std::string& Authority() const { return hosts_.front(); }
  const std::string& Token() const { return token_; }

 private:
  bool HostServed(const std::string& host) const;
  bool OriginOwn(const std::string& origin) const;
  bool TokenGiven(const httplib::Request& request) const;

  std::vector<std::string> hosts_;  // the Host headers that name this page
  std::string token_;
};

}  // namespace plxctl
