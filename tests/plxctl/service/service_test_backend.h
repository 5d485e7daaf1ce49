// What the endpoint's tests serve: a backend of a few made-up commands
// whose behaviour the transport must carry (output both ways, a watch that
// ends only when its reader goes, commands that meet, one that throws),
// and a directory of each test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "command_output.h"
#include "station_backend.h"

namespace plxctl::test {

// Long enough for a loaded machine; a test that passes never waits it out.
constexpr std::chrono::seconds kPatience{60};

class TestBackend : public StationBackend {
 public:
  // echo WORDS...: each word on stdout, "err:" and the count on stderr,
  //   the status the count.
  // watch: until the reader has gone, then counts a watch that saw it.
  // meet N: waits until N commands are in meet at once (0, else 3).
  // hold: until Release().
  // big N: N bytes on stdout in one print, "é" and a control byte among them.
  // throw: fails with an exception.
  int Run(const std::vector<std::string>& args, CommandOutput& output) override {
    const std::string& command = args.front();
    if (command == "echo") return Echo(args, output);
    if (command == "watch") return Watch(output);
    if (command == "meet") return Meet(std::stoul(args.at(1)));
    if (command == "hold") return Hold();
    if (command == "big") {
      output.Out(Big(std::stoul(args.at(1))));
      return 0;
    }
    if (command == "throw") throw std::runtime_error("the station is on fire");
    output.Err("no such command\n");
    return 2;
  }
  // The transport never asks for it.
  EventHistory& History() override { throw std::logic_error("no history in the endpoint's tests"); }

  // Waits until `count` watches have begun; false after kPatience.
  bool WaitWatching(int count) {
    return WaitFor([&] { return watching_ >= count; });
  }
  // Waits until `count` watches have seen their reader go.
  bool WaitSawGone(int count) {
    return WaitFor([&] { return sawGone_ >= count; });
  }
  bool WaitHolding(int count) {
    return WaitFor([&] { return holding_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until the watches have found their reader there `count` times.
  bool WaitLooks(int count) {
    return WaitFor([&] { return looks_ >= count; });
  }
  int Looks() {
    std::lock_guard<std::mutex> hold(lock_);
    return looks_;
  }
  int SawGone() {
    std::lock_guard<std::mutex> hold(lock_);
    return sawGone_;
  }

 private:
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, condition);
  }
  void Bump(int& counter) {
    std::lock_guard<std::mutex> hold(lock_);
    ++counter;
    changed_.notify_all();
  }

 public:
  static std::string Big(size_t size) {
    std::string text;
    text.reserve(size);
    const std::string piece = "0123456789abcdef \xC3\xA9 \x01\"\n";
    while (text.size() + piece.size() <= size) text += piece;
    text.append(size - text.size(), 'z');
    return text;
  }

 private:
  static int Echo(const std::vector<std::string>& args, CommandOutput& output) {
    for (size_t i = 1; i < args.size(); ++i) output.Out(args[i] + "\n");
    output.Err("err:" + std::to_string(args.size() - 1) + "\n");
    return static_cast<int>(args.size() - 1);
  }
  // As a real watch: a look at the reader between events, a short sleep
  // standing in for the wait on the next event.
  int Watch(CommandOutput& output) {
    Bump(watching_);
    output.Out("watching\n");
    while (output.ReaderThere()) {
      Bump(looks_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Bump(sawGone_);
    return 0;
  }
  int Meet(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    ++meeting_;
    changed_.notify_all();
    return changed_.wait_for(hold, kPatience, [&] { return meeting_ >= count; }) ? 0 : 3;
  }
  int Hold() {
    Bump(holding_);
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, kPatience, [&] { return released_; });
    return 0;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int watching_ = 0;
  int sawGone_ = 0;
  int looks_ = 0;
  int holding_ = 0;
  size_t meeting_ = 0;
  bool released_ = false;
};

// What a command printed, as a client's output collects it.
class RecordingOutput : public CommandOutput {
 public:
  // `readerFor`: ReaderThere() turns false after this many prints.
  explicit RecordingOutput(size_t readerFor = SIZE_MAX) : readerFor_(readerFor) {}
  void Out(std::string_view text) override {
    std::lock_guard<std::mutex> hold(lock_);
    out_ += text;
    ++prints_;
  }
  void Err(std::string_view text) override {
    std::lock_guard<std::mutex> hold(lock_);
    err_ += text;
    ++prints_;
  }
  bool ReaderThere() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return prints_ < readerFor_;
  }
  std::string out() const {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
  }

 private:
  const size_t readerFor_;
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
  size_t prints_ = 0;
};

inline long ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// A fresh directory for the running test, removed with the object.
class TestDirectory {
 public:
  explicit TestDirectory(const std::string& name) {
    namespace fs = std::filesystem;
    // Short: a socket's whole path must fit in 108 bytes.
    // The process's ID: another checkout's run of the same test at once.
    path_ = (fs::temp_directory_path() / ("plxep-" + name + "-" + std::to_string(ProcessId())))
                .string();
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_).string();
  }
  ~TestDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace plxctl::test
