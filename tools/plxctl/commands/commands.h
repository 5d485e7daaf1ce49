// The commands of plxctl and their output, for people and for scripts. Each
// starts the library, does its job, stops the library, and gives the
// process's exit status: 0, or 1 after a failure printed with its result
// code, name and meaning (a batch: 1 when any phone failed). Run by a
// service, a command works on the service's station instead, started once
// for all of them, and takes the library's events from the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_report.h"
#include "command_output.h"
#include "event_records.h"
#include "lab_script.h"
#include "printed_text.h"
#include "selection.h"
#include "shared_station.h"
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
  int64_t since = -1;     // watch: from the history's record of this sequence on
  // lab: "plug", "pull", "switch", "fault", "clear-faults", "load"
  std::string labAction;
  std::string labPort;  // also the path of a fault
  std::string labModel;
  int labMode = -1;
  std::string labSerial;
  std::string labFile;
  int faultKind = 0;
  int64_t faultArg = 0;
  uint32_t faultError = 0;
  bool verbose = false;  // say on stderr whether a service ran the command
  std::string http;      // serve: also the station page on HOST:PORT
};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

class Commands {
 public:
  // On a station of the command's own, with the process's terminals.
  Commands(const Options& options, CommandOutput& output);
  // On a service's station; `words`: the command line's first words, as
  // the phones' activity names the command.
  Commands(const Options& options, CommandOutput& output, SharedStation& shared, std::string words);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  int List();
  int Watch(const std::atomic<bool>& interrupted);
  int Tree();
  int Info();
  int Switch();
  int Run();
  int Read();
  int Write();
  int Wait();
  // A change of the lab (a phone plugged, pulled or switched, a fault, a
  // new machine) and what the library told of it.
  int Lab();
  // Prints a failure as the commands print theirs; kExitFailed.
  int Report(const Failure& failure) { return Fail(failure); }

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
               const BatchReport::Outcome& outcome, const BatchReport::OutcomeJson& outcomeJson,
               const std::string& state = "running");
  BatchReport::Outcome BytesOutcome();
  BatchReport::OutcomeJson BytesJson(const char* label);
  // Starts and waits for the start-up report; false after printing why.
  // On a service's station: started already.
  bool Begin();
  // Stops the station of the command's own.
  void End();
  // Watch on a service's station: the history's records as they come.
  int WatchHistory(const std::atomic<bool>& interrupted);
  // Prints the watch's line of an arrival or removal record.
  void PrintRecord(const nlohmann::json& record);
  void PrintJson(const nlohmann::json& document);
  int UsageFail(const std::string& message);
  // The phones' activity in the service's history; nothing otherwise.
  void Activity(uint16_t id, const std::string& state, uint32_t code = 0);
  // Lab actions: the lab's call, then the events it told.
  int LabCall(std::string& done);
  bool LabToldAll(const std::vector<nlohmann::json>& told, std::optional<uint16_t> onPort);
  PrintedText Print() {
    return PrintedText([this](std::string_view text) { output_.Out(text); });
  }
  PrintedText PrintErr() {
    return PrintedText([this](std::string_view text) { output_.Err(text); });
  }
  // Warns on stderr when the library's settings serve no phone.
  void WarnOfSettings();
  int Fail(const Failure& failure);
  int FailCode(uint32_t code, Operation operation, const std::string& what);
  // Reports the script's steps that the lab refused; true when there were.
  bool ReportRefusedSteps(LabScript& script);
  void PrintBytes(const char* label, uint16_t id, const std::vector<uint8_t>& bytes);
  std::string What(const std::string& command) const;
  std::string Types(const std::vector<uint32_t>& types) const;
  std::string Paint(const std::string& text, Colour colour) const;

  Options options_;
  CommandOutput& output_;
  SharedStation* shared_ = nullptr;
  std::string words_;
  bool terminal_;     // stdout shows colours
  bool errTerminal_;  // so does stderr
  std::unique_ptr<Station> own_;
  Station& station_;
  EventRecords records_;
};

}  // namespace plxctl
