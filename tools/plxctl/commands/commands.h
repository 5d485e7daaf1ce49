// The commands of plxctl and their output, for people and for scripts. Each
// starts the library, does its job, stops the library, and gives the
// process's exit status: 0, or 1 after a failure printed with its result
// code, name and meaning (a batch: 1 when any phone failed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_report.h"
#include "lab_script.h"
#include "selection.h"
#include "station.h"
#include "terminal.h"

namespace plxctl {

struct Options {
  std::string lab;
  std::string dir;
  std::string lib;  // a library file to load instead of the directory's
  bool json = false;
  double forSeconds = 0;    // watch: 0 until interrupted
  std::string phone;        // a device ID, @PORT or serial:NUMBER
  bool selectAll = false;   // batches and wait: every phone
  uint32_t selectType = 0;  // the phones with an interface of this type
  std::string selectPid;    // the phones of this product ID
  size_t count = 1;         // wait: this many phones
  std::string sort = "id";  // list: "id" or "port"
  uint32_t mode = 0;
  uint32_t type = 0;
  std::string command;
  std::string data;  // hexadecimal
  int32_t timeoutMs = -1;
  uint32_t max = 4096;
  std::string labScript;  // watch, wait, batches: phones that come and go on the lab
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
  int Wait();

 private:
  using SingleOutput = std::function<void(const PhoneResult&)>;

  // False after printing why when a lab script is given to a library
  // without the lab.
  bool ScriptHasLab();
  // The selection of the command line.
  std::optional<Selection> Selected(std::string& error) const;
  // The selected phones; false after printing why there are none.
  bool Choose(const std::string& what, std::vector<DeviceView>& phones);
  // Starts, runs `job` on the selected phones and prints the result: as
  // `single` for one phone named, else a line per phone and a summary.
  int OnPhones(const std::string& what, const Batch::Job& job, const SingleOutput& single,
               const BatchReport::Outcome& outcome, const BatchReport::OutcomeJson& outcomeJson);
  BatchReport::Outcome BytesOutcome();
  BatchReport::OutcomeJson BytesJson(const char* label);
  DeviceView PhoneOf(const InterfaceEvent& event);
  // Starts and waits for the start-up report; false after printing why.
  bool Begin();
  // Warns on stderr when the library's settings serve no phone.
  void WarnOfSettings();
  int Fail(const Failure& failure);
  int FailCode(uint32_t code, Operation operation, const std::string& what);
  // Reports the script's steps that the lab refused; true when there were.
  bool ReportRefusedSteps(LabScript& script);
  void PrintEvent(const InterfaceEvent& event);
  void PrintBytes(const char* label, uint16_t id, const std::vector<uint8_t>& bytes);
  std::string What(const std::string& command) const;
  std::string Types(const std::vector<uint32_t>& types) const;
  std::string Paint(const std::string& text, Colour colour) const;

  Options options_;
  bool terminal_;
  Station station_;
  std::map<uint16_t, DeviceView> seen_;  // watch: the phones as they arrived
};

}  // namespace plxctl
