#include "headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace plxctl::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: a loaded two-core machine starts a browser slowly.
constexpr auto kCallDeadline = std::chrono::seconds(90);
constexpr int kPollMs = 100;
constexpr auto kRetry = std::chrono::milliseconds(100);

std::string Base64Decode(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const size_t digit = kDigits.find(c);
    if (digit == std::string::npos) continue;  // '=' and line ends
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace

bool HeadlessBrowser::Installed() { return access(kProgram, X_OK) == 0; }

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    Call("Browser.close", json::object(), false);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kRetry);
    }
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
}

bool HeadlessBrowser::Start(const std::string& dir, std::string& error) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error = "no pipes";
    return false;
  }
  const std::string profile = "--user-data-dir=" + dir + "/profile";
  const std::string log = dir + "/chromium.log";
  pid_ = fork();
  if (pid_ == 0) {
    // The browser reads fd 3 and writes fd 4 (dup2 clears close-on-exec).
    dup2(in[0], 3);
    dup2(out[1], 4);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (logFd >= 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    // As root (CI's containers) Chromium runs only without its sandbox.
    execl(kProgram, kProgram, "--headless", "--remote-debugging-pipe", "--no-sandbox",
          "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
          "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
          "--hide-scrollbars", "--window-size=1280,1600", profile.c_str(), "about:blank",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  if (pid_ < 0) {
    error = "cannot start " + std::string(kProgram);
    return false;
  }
  const json version = Call("Browser.getVersion", json::object(), false);
  if (!version.contains("product")) {
    error = "the browser did not answer on its pipe (see " + log + ")";
    return false;
  }
  return true;
}

bool HeadlessBrowser::Open(const std::string& url, std::string& error) {
  const json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.contains("targetId")) {
    error = "no tab: " + target.dump();
    return false;
  }
  const json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  if (!attached.contains("sessionId")) {
    error = "cannot attach to the tab: " + attached.dump();
    return false;
  }
  session_ = attached["sessionId"];
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", 1280}, {"height", 1600}, {"deviceScaleFactor", 1}, {"mobile", false}});
  const json navigated = Call("Page.navigate", {{"url", url}});
  if (navigated.contains("errorText") || !navigated.contains("frameId")) {
    error = "cannot open " + url + ": " + navigated.dump();
    return false;
  }
  return true;
}

json HeadlessBrowser::Evaluate(const std::string& expression) {
  const json reply =
      Call("Runtime.evaluate",
           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!reply.contains("result") || reply.contains("exceptionDetails")) return nullptr;
  return reply["result"].value("value", json());
}

bool HeadlessBrowser::WaitUntil(const std::string& expression, std::chrono::seconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (Evaluate("!!(" + expression + ")") == true) return true;
    std::this_thread::sleep_for(kRetry);
  }
  return false;
}

bool HeadlessBrowser::Screenshot(const std::string& file, std::string& error) {
  const json shot =
      Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  if (!shot.contains("data")) {
    error = "no screenshot: " + shot.dump();
    return false;
  }
  std::ofstream(file, std::ios::binary) << Base64Decode(shot["data"]);
  return true;
}

// The reply to this call; events and other replies in between are passed.
json HeadlessBrowser::Call(const std::string& method, const json& params, bool inTab) {
  json message = {{"id", ++next_}, {"method", method}, {"params", params}};
  if (inTab && !session_.empty()) message["sessionId"] = session_;
  if (!Send(message)) return json::object();
  const int id = next_;
  for (json reply; Receive(reply);) {
    if (reply.value("id", 0) != id) continue;
    if (reply.contains("error")) return {{"error", reply["error"]}};
    return reply.value("result", json::object());
  }
  return json::object();
}

bool HeadlessBrowser::Send(const json& message) {
  std::string text = message.dump();
  text.push_back('\0');
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t now = write(toBrowser_, text.data() + sent, text.size() - sent);
    if (now <= 0) return false;
    sent += static_cast<size_t>(now);
  }
  return true;
}

bool HeadlessBrowser::Receive(json& message) {
  const Clock::time_point end = Clock::now() + kCallDeadline;
  char buffer[65536];
  for (size_t nul; (nul = buffered_.find('\0')) == std::string::npos;) {
    if (Clock::now() > end) return false;
    pollfd fd{fromBrowser_, POLLIN, 0};
    if (poll(&fd, 1, kPollMs) < 0) return false;
    if (fd.revents == 0) continue;
    const ssize_t got = read(fromBrowser_, buffer, sizeof buffer);
    if (got <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(got));
  }
  const size_t nul = buffered_.find('\0');
  message = json::parse(buffered_.substr(0, nul), nullptr, false);
  buffered_.erase(0, nul + 1);
  return !message.is_discarded();
}

}  // namespace plxctl::test
