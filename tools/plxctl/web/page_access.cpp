#include "page_access.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

namespace plxctl {
namespace {

constexpr char kBearer[] = "Bearer ";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

PageAccess::PageAccess(std::string host, int port, std::string token) : token_(std::move(token)) {
  const std::string suffix = ":" + std::to_string(port);
  hosts_.push_back(Lower(UrlHost(host)) + suffix);
  if (IsLoopback(host)) {
    for (const char* alias : {"127.0.0.1", "localhost", "[::1]"}) {
      if (hosts_.front() != alias + suffix) hosts_.push_back(alias + suffix);
    }
  }
  // A browser leaves out the scheme's own port.
  if (port == 80) {
    const size_t count = hosts_.size();
    for (size_t i = 0; i < count; ++i) hosts_.push_back(hosts_[i].substr(0, hosts_[i].size() - 3));
  }
}

std::string PageAccess::RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t now = getrandom(raw.data() + got, bytes - got, 0);
    if (now <= 0) return {};
    got += static_cast<size_t>(now);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : raw) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

bool PageAccess::IsLoopback(const std::string& host) {
  const bool dotted = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "::1" || (dotted && host.rfind("127.", 0) == 0);
}

bool PageAccess::IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

bool PageAccess::SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

PageAccess::Verdict PageAccess::Check(const httplib::Request& request) const {
  if (!HostServed(request.get_header_value("Host"))) return Verdict::kMisdirected;
  if (request.has_header("Origin") && !OriginOwn(request.get_header_value("Origin"))) {
    return Verdict::kForbidden;
  }
  return TokenGiven(request) ? Verdict::kAllowed : Verdict::kUnauthorized;
}

bool PageAccess::HostServed(const std::string& host) const {
  const std::string lower = Lower(host);
  return std::find(hosts_.begin(), hosts_.end(), lower) != hosts_.end();
}

bool PageAccess::OriginOwn(const std::string& origin) const {
  const std::string lower = Lower(origin);
  return std::any_of(hosts_.begin(), hosts_.end(),
                     [&](const std::string& host) { return lower == "http://" + host; });
}

// The address with ?token= is for the page alone: the page then sends the
// token in a header, which no other site's page can make a browser send.
bool PageAccess::TokenGiven(const httplib::Request& request) const {
  if (token_.empty()) return false;
  const std::string authorization = request.get_header_value("Authorization");
  if (authorization.rfind(kBearer, 0) == 0) {
    return SameText(authorization.substr(sizeof kBearer - 1), token_);
  }
  if (request.method == "GET" && request.path == "/" && request.has_param("token")) {
    return SameText(request.get_param_value("token"), token_);
  }
  return false;
}

}  // namespace plxctl
