// The commands of plxctl. Each starts the library, does its job, stops the
// library, and gives the process's exit status: 0, or 1 after a failure
// printed with its result code, name and meaning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lab_script.h"
#include "station.h"
#include "terminal.h"

namespace plxctl {

struct Options {
  std::string lab;
  std::string dir;
  std::string lib;  // a library file to load instead of the directory's
  bool json = false;
  double forSeconds = 0;  // watch: 0 until interrupted
  uint16_t deviceId = 0;
  uint32_t mode = 0;
  uint32_t type = 0;
  std::string command;
  std::string data;  // hexadecimal
  int32_t timeoutMs = -1;
  uint32_t max = 4096;
  std::string labScript;  // watch: phones that come and go on the lab
  bool all = false;       // list: also the devices present without a session
};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

class Commands {
 public:
  explicit Commands(const Options& options);

  int List();
  int Watch(const std::atomic<bool>& interrupted);
  int Tree();
  int Info();
  int Switch();
  int Run();
  int Read();
  int Write();

 private:
  // Starts and waits for the start-up report; false after printing why.
  bool Begin();
  // Warns on stderr when the library's settings serve no phone.
  void WarnOfSettings();
  int Fail(const Failure& failure);
  int FailCode(uint32_t code, Operation operation, const std::string& what);
  // Reports the script's steps that the lab refused; true when there were.
  bool ReportRefusedSteps(LabScript& script);
  // The device back on port `tid` after the switched one has left, once its
  // interfaces have stopped arriving; none by `end`.
  std::optional<DeviceView> WaitBack(const std::string& tid,
                                     std::chrono::steady_clock::time_point end, bool& left);
  void PrintEvent(const InterfaceEvent& event);
  void PrintBytes(const char* label, const std::vector<uint8_t>& bytes);
  std::string Types(const std::vector<uint32_t>& types) const;
  std::string Paint(const std::string& text, Colour colour) const;

  Options options_;
  bool terminal_;
  Station station_;
};

}  // namespace plxctl
