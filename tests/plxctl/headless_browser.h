// Headless Chromium driven over its DevTools pipe (fd 3 in, fd 4 out, each
// message JSON ended by a NUL), so that a test reads a page's DOM as the
// browser built it, runs script in it and takes screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace plxctl::test {

class HeadlessBrowser {
 public:
  static constexpr char kProgram[] = "/usr/bin/chromium";
  static bool Installed();

  ~HeadlessBrowser();
  // Starts the browser with a profile in `dir` (its log there too).
  bool Start(const std::string& dir, std::string& error);
  // Opens `url` in a new tab and attaches to it.
  bool Open(const std::string& url, std::string& error);
  // The value of a script expression in the tab (a promise's result).
  nlohmann::json Evaluate(const std::string& expression);
  // Waits until `expression` is true in the tab; false at the deadline.
  bool WaitUntil(const std::string& expression, std::chrono::seconds deadline);
  bool Screenshot(const std::string& file, std::string& error);

 private:
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool inTab = true);
  bool Send(const nlohmann::json& message);
  bool Receive(nlohmann::json& message);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int next_ = 0;
  std::string buffered_;
  std::string session_;
};

}  // namespace plxctl::test
