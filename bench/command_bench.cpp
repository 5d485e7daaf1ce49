// What a command costs the library, and whether commands on many phones run
// side by side. Sixteen lab phones, each with a bulk R3X interface that
// answers test commands and a serial port with the QC diagnostic firmware.
//
// Every figure is measured twice in the same run, with the library's
// directory (and so its log) on memory and on disk, and printed side by side
// (`mem_...`, `disk_...`). The commands are also measured with the logger
// writing and flushing each line on its own, the callers queueing one at a
// time (`..._per_line`): the logger before group commit, as the baseline.
//
//   BM_RoundTrip/<transport>   one command through HVXPLX_OnCall (median and
//       p99) beside the bare exchange of the same request and reply on the
//       same driver, through the port's device calls: the difference is the
//       library's own cost. `disk_vs_per_line` is the command's median on
//       disk with group commit over the per-line baseline's, the two taking
//       turns in runs of 20 commands (the goal: no more than 1, the same five
//       flushes). Transports: the R3X test
//       command and the QC command over the serial port.
//   BM_Scaling/<transport>/<phones>   that many host threads, each running
//       round trips on its own phone, beside one thread on one phone alone:
//       round trips per second, and the share of linear scaling up to the
//       run's own core count (from its affinity mask, so that taskset
//       counts; the goal for 16 phones: 0.8 with the log on disk, 0.5 on
//       memory). Transports: the bare R3X exchange and bare serial exchange
//       (what the lab itself lets run side by side), the R3X command, the QC
//       command. `load_1min` is the machine's load when the run began: the
//       machine may be shared, and what others run takes cores from the
//       linear line. `waits_per_1k` (voluntary context switches per
//       thousand round trips) tells a lock that serialises the threads (they
//       block on it) from a busy machine (`preemptions_per_1k`).
//   BM_LogLines/<threads>   information lines through the library's logger:
//       lines per second of that many threads beside one thread. Commands on
//       any number of phones go no faster than these lines divided by a
//       command's own (BM_RoundTrip's `log_lines_per_command`).
//
//   command_bench [--memory_dir=/dev/shm] [--disk_dir=/var/tmp]
//   command_bench --benchmark_repetitions=5   (mean, median and spread)
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/module_directory.h"
#include "core/supervisor.h"
#include "interface/c_usb_r3x_interface.h"
#include "lab/firmware/diag_frame.h"
#include "os/device_stack.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"
#include "run_machine.h"

namespace {

using plx::bench::LoadNow;
using plx::bench::RunCores;

using Clock = std::chrono::steady_clock;
constexpr int kPhones = 16;
constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr uint32_t kWaitMs = 30000;
constexpr uint32_t kTransferMs = 2000;
constexpr uint16_t kGetVersionOpcode = 0x0042;
constexpr uint8_t kQcStatus = 0x0C;
constexpr uint32_t kReplyCapacity = 512;
constexpr uint32_t kSerialCapacity = 64;

// A phone as its arrivals name it: device ID, the R3X interface's path, the
// serial port's path.
struct Phone {
  uint16_t id = 0;
  std::string r3x;
  std::string serial;
};

struct Phones {
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint16_t, Phone> arrived;
  int interfaces = 0;

  bool WaitFor(int count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                            [&] { return interfaces >= count; });
  }
} phones;

void PLX_STDCALL OnNotify(uintptr_t, const NotifyRecord* record) {
  if (record->eventType != PLX_EVENT_ARRIVAL) return;
  {
    std::lock_guard<std::mutex> hold(phones.lock);
    Phone& phone = phones.arrived[record->deviceId];
    phone.id = record->deviceId;
    const std::string path = record->devicePath;
    (path.find("mi_01") != std::string::npos ? phone.serial : phone.r3x) = path;
    ++phones.interfaces;
  }
  phones.changed.notify_all();
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[at];
}

std::string Lab() {
  std::string plugged;
  for (int i = 0; i < kPhones; ++i) {
    plugged += std::string(i ? "," : "") + R"({"port":"0.)" + std::to_string(i + 1) +
               R"(","model":"TQ","mode":2,"serial":"T)" + std::to_string(i) + "\"}";
  }
  return R"({ "controllers": [ { "ports": 16 } ], "models": [ { "name": "TQ",
      "vendorId": "f1a0", "modes": [ { "mode": 2, "productId": "6601", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "00", "protocol": "00",
          "text": "Test Port", "driver": "r3x", "classes": ["r3x"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ],
          "testCommands": [ { "opcode": "0042", "reply": "AA BB" } ] },
        { "number": 1, "class": "ff", "text": "Diag Port", "driver": "qcdiag",
          "service": "hvxser", "classes": ["comport"],
          "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] } ] } ],
      "plugged": [ )" +
         plugged + " ] }";
}

// A fresh lab and library, with every phone's two interfaces arrived.
bool StartWithPhones(std::vector<Phone>* all) {
  {
    std::lock_guard<std::mutex> hold(phones.lock);
    phones.arrived.clear();
    phones.interfaces = 0;
  }
  if (plx_lab_load_text(Lab().c_str()) != PLX_LAB_OK) return false;
  StartParams params = {};
  params.clientObject = 1;
  params.callback = &OnNotify;
  if (HVXPLX_OnCall(OP_START, &params, nullptr) != 0) return false;
  if (!phones.WaitFor(2 * kPhones)) return false;
  std::lock_guard<std::mutex> hold(phones.lock);
  for (const auto& [id, phone] : phones.arrived) all->push_back(phone);
  return all->size() == kPhones;
}

void Stop() { HVXPLX_OnCall(OP_STOP, nullptr, nullptr); }

bool RunCommand(uint16_t deviceId, const char* name, uint32_t type, uint32_t capacity) {
  CommandRequest request = {};
  request.deviceId = deviceId;
  std::strncpy(request.commandName, name, sizeof request.commandName - 1);
  request.interfaceType = type;
  request.timeoutMs = -1;
  uint8_t reply[kReplyCapacity];
  uint32_t length = std::min<uint32_t>(capacity, sizeof reply);
  CommandResponse response = {0, reply, &length};
  return HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response) == PLX_RESULT_OK;
}

// The R3X exchange with nothing of the library on the path: a handle of its
// own on the phone's R3X driver, one overlapped bulk write of the framed
// request and one bulk read of the reply, as the interface lays them out.
class alignas(64) BareR3x {
 public:
  explicit BareR3x(const std::string& path)
      : file_(plx::os::Devices().OpenDevice(path.c_str(),
                                            plx::os::kGenericRead | plx::os::kGenericWrite,
                                            plx::os::kFileShareRead | plx::os::kFileShareWrite,
                                            plx::os::kOpenExisting, plx::os::kFileFlagOverlapped)),
        done_(plx::os::CreateEvent(true, false)) {}
  ~BareR3x() {
    if (file_ != nullptr) plx::os::Devices().CloseDevice(file_);
    if (done_ != nullptr) plx::os::CloseEvent(done_);
  }
  BareR3x(const BareR3x&) = delete;
  BareR3x& operator=(const BareR3x&) = delete;

  bool RoundTrip() {
    ++sequence_;
    // Pipe, 4-byte length, the 8-byte R3X header, one byte after the data.
    const uint8_t write[] = {0x02, 8, 0, 0, 0, 0, sequence_, 0, kGetVersionOpcode & 0xFF,
                             0,    0, 0, 0, 0};
    const uint8_t read[] = {0x02, kReplyCapacity & 0xFF, kReplyCapacity >> 8, 0, 0};
    return Transfer(plx::kIoctlR3xBulkWrite, write, sizeof write, nullptr, 0) &&
           Transfer(plx::kIoctlR3xBulkRead, read, sizeof read, answer_, sizeof answer_) &&
           returned_ > 4;
  }

 private:
  bool Transfer(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) {
    plx::os::DeviceStack& devices = plx::os::Devices();
    plx::os::ResetEvent(done_);
    overlapped_ = {};
    overlapped_.event = done_;
    returned_ = 0;
    if (!devices.IoControl(file_, code, in, inSize, out, outSize, &returned_, &overlapped_) &&
        plx::os::LastError() != plx::os::kErrorIoPending) {
      return false;
    }
    if (plx::os::WaitForEvent(done_, kTransferMs) != plx::os::WaitResult::kSignaled) {
      devices.CancelIo(file_);
      return false;
    }
    return devices.GetOverlappedResult(file_, &overlapped_, &returned_, false);
  }

  plx::os::DeviceHandle file_;
  plx::os::EventHandle done_;
  plx::os::Overlapped overlapped_;  // the driver's until the request ends
  uint8_t answer_[plx::kR3xExchangeSize] = {};
  uint32_t returned_ = 0;
  uint8_t sequence_ = 0;
};

// The QC status request on the phone's serial port with nothing of the
// library on the path: a synchronous write of the frame and a read that
// ends with the first bytes there (the phone answers as it takes a frame).
// The port has one opener: it is used while the library has not opened it.
class alignas(64) BareSerial {
 public:
  explicit BareSerial(const std::string& path)
      : port_(plx::os::Devices().OpenDevice(path.c_str(),
                                            plx::os::kGenericRead | plx::os::kGenericWrite, 0,
                                            plx::os::kOpenExisting, 0)),
        request_(plx::lab::DiagFrame({kQcStatus})) {
    const plx::os::CommTimeouts firstBytes = {plx::os::kMaxDword, plx::os::kMaxDword, kTransferMs,
                                              0, 0};
    if (port_ != nullptr && !plx::os::Devices().SetCommTimeouts(port_, firstBytes)) Close();
  }
  ~BareSerial() { Close(); }
  BareSerial(const BareSerial&) = delete;
  BareSerial& operator=(const BareSerial&) = delete;

  bool Ready() const { return port_ != nullptr; }
  uint32_t ReplyLength() const { return read_; }

  bool RoundTrip() {
    plx::os::DeviceStack& devices = plx::os::Devices();
    uint32_t written = 0;
    read_ = 0;
    return devices.WriteFile(port_, request_.data(), static_cast<uint32_t>(request_.size()),
                             &written, nullptr) &&
           written == request_.size() &&
           devices.ReadFile(port_, answer_, sizeof answer_, &read_, nullptr) && read_ > 0 &&
           answer_[read_ - 1] == plx::lab::kDiagFlag;
  }

 private:
  void Close() {
    if (port_ != nullptr) plx::os::Devices().CloseDevice(port_);
    port_ = nullptr;
  }

  plx::os::DeviceHandle port_;
  std::vector<uint8_t> request_;
  uint8_t answer_[kSerialCapacity] = {};
  uint32_t read_ = 0;
};

// What a measurement found: round trips per second, and the context
// switches of its threads per thousand round trips: voluntary ones are
// waits (for a lock another thread holds), involuntary ones preemptions
// (the machine has no core free).
struct Rate {
  double perSecond = 0;
  double waits = 0;
  double preemptions = 0;
};

// `threads` host threads, each on its own phone.
Rate Measure(int threads, int roundsEach, const std::function<bool(int)>& roundTrip,
             std::atomic<int>& failures) {
  std::atomic<bool> go{false};
  std::atomic<long> waits{0}, preemptions{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      rusage before = {}, after = {};
      getrusage(RUSAGE_THREAD, &before);
      for (int i = 0; i < roundsEach; ++i) {
        if (!roundTrip(t)) ++failures;
      }
      getrusage(RUSAGE_THREAD, &after);
      waits += after.ru_nvcsw - before.ru_nvcsw;
      preemptions += after.ru_nivcsw - before.ru_nivcsw;
    });
  }
  const Clock::time_point begin = Clock::now();
  go = true;
  for (std::thread& worker : workers) worker.join();
  const double rounds = double{1} * threads * roundsEach;
  return {rounds / std::chrono::duration<double>(Clock::now() - begin).count(),
          1000 * waits / rounds, 1000 * preemptions / rounds};
}

// The lines in the log file: its newlines.
uint64_t LogLines() {
  std::ifstream log(std::filesystem::path(plx::GetModuleDirectory()) / "plx_core.log",
                    std::ios::binary);
  return static_cast<uint64_t>(
      std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n'));
}

// Where the library's directory, and so its log, lies.
enum Place { kMemory, kDisk };
const char* const kPlaceNames[] = {"mem", "disk"};
std::filesystem::path libraryDirectory[2];  // made by main
// Commands per thread in one measurement: a flush to disk costs about a
// hundred times a line on memory.
constexpr int kCommandRounds[] = {2000, 200};
constexpr int kLogLines[] = {20000, 2000};

// Moves the library, stopped, to the place's directory, and sets how its
// logger writes: group commit, or each line on its own (the baseline).
void UseLog(Place place, bool perLine) {
  plx::SetModuleDirectoryForTesting(libraryDirectory[place].string() + "/");
  plx::Logger& logger = plx::Supervisor::Instance().GetLogger();
  logger.CloseFile();
  logger.SetOneLinePerWriteForBenchmark(perLine);
}

double ShareOfLinear(double alone, double together, int threads) {
  const int linearUpTo = std::max(1, std::min(threads, RunCores()));
  return alone > 0 ? together / (alone * linearUpTo) : 0;
}

std::string Name(Place place, const char* figure, bool perLine = false) {
  return std::string(kPlaceNames[place]) + "_" + figure + (perLine ? "_per_line" : "");
}

enum Transport { kBareR3x, kR3xCommand, kBareSerial, kQcCommand };

// The round trips of one transport on every phone, and how many make a
// measurement of one thread (about 30 ms alone).
struct Exchanges {
  std::vector<std::unique_ptr<BareR3x>> r3x;
  std::vector<std::unique_ptr<BareSerial>> serial;
  std::function<bool(int)> roundTrip;
  int rounds = 0;
};

// The reply to the QC status request is read into a buffer of its size, so
// that the read ends as the reply fills it; a larger buffer would wait out
// the port's interval time-out of 100 ms after the last byte.
bool SetUp(Transport transport, Place place, const std::vector<Phone>& all, Exchanges* exchanges) {
  for (const Phone& phone : all) {
    if (transport == kBareR3x) exchanges->r3x.push_back(std::make_unique<BareR3x>(phone.r3x));
    if (transport == kBareSerial || transport == kQcCommand)
      exchanges->serial.push_back(std::make_unique<BareSerial>(phone.serial));
  }
  uint32_t qcReply = 0;
  for (const auto& serial : exchanges->serial) {
    if (!serial->Ready() || !serial->RoundTrip()) return false;
    qcReply = serial->ReplyLength();
  }
  switch (transport) {
    case kBareR3x:
      exchanges->roundTrip = [exchanges](int t) { return exchanges->r3x[t]->RoundTrip(); };
      exchanges->rounds = 40000;
      break;
    case kR3xCommand:
      exchanges->roundTrip = [&all](int t) {
        return RunCommand(all[t].id, "GETVER", kTestCommandType, kReplyCapacity);
      };
      exchanges->rounds = kCommandRounds[place];
      break;
    case kBareSerial:
      exchanges->roundTrip = [exchanges](int t) { return exchanges->serial[t]->RoundTrip(); };
      exchanges->rounds = 40000;
      break;
    case kQcCommand:
      exchanges->serial.clear();  // the library opens the ports now
      exchanges->roundTrip = [&all, qcReply](int t) {
        return RunCommand(all[t].id, "Status", kQcType, qcReply);
      };
      exchanges->rounds = kCommandRounds[place];
      break;
  }
  return true;
}

const char* const kTransportNames[] = {"bare_r3x", "r3x_command", "bare_serial", "qc_command"};

// One thread alone, then `threads` together, with the log at `place`.
bool MeasureScaling(Transport transport, int threads, Place place, bool perLine,
                    std::atomic<int>& failures, Rate* alone, Rate* together) {
  UseLog(place, perLine);
  std::vector<Phone> all;
  Exchanges exchanges;
  if (!StartWithPhones(&all) || !SetUp(transport, place, all, &exchanges)) {
    Stop();
    return false;
  }
  // Loads the databases, wakes the threads.
  Measure(kPhones, 10, exchanges.roundTrip, failures);
  *alone = Measure(1, exchanges.rounds, exchanges.roundTrip, failures);
  *together = Measure(threads, exchanges.rounds, exchanges.roundTrip, failures);
  exchanges.r3x.clear();
  exchanges.serial.clear();
  Stop();
  return true;
}

}  // namespace

static void BM_Scaling(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool command = transport == kR3xCommand || transport == kQcCommand;
  state.SetLabel(kTransportNames[transport]);
  Rate alone[2][2], together[2][2];  // [place][per line]
  double load = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    load = LoadNow();
    for (const Place place : {kMemory, kDisk}) {
      for (const bool perLine : {false, true}) {
        if (perLine && !command) continue;  // the bare exchange logs nothing
        if (!MeasureScaling(transport, threads, place, perLine, failures, &alone[place][perLine],
                            &together[place][perLine])) {
          state.SkipWithError("lab, start, arrivals or the first exchange failed");
          return;
        }
      }
    }
  }
  if (failures != 0) state.SkipWithError("round trips failed");
  state.counters["cores"] = RunCores();
  state.counters["load_1min"] = load;
  for (const Place place : {kMemory, kDisk}) {
    const Rate& one = alone[place][false];
    const Rate& all = together[place][false];
    state.counters[Name(place, "one_phone_per_s")] = one.perSecond;
    state.counters[Name(place, "per_s")] = all.perSecond;
    state.counters[Name(place, "share")] = ShareOfLinear(one.perSecond, all.perSecond, threads);
    state.counters[Name(place, "waits_per_1k")] = all.waits;
    state.counters[Name(place, "preempt_per_1k")] = all.preemptions;
    if (!command) continue;
    const Rate& oneBase = alone[place][true];
    const Rate& allBase = together[place][true];
    state.counters[Name(place, "per_s", true)] = allBase.perSecond;
    state.counters[Name(place, "share", true)] =
        ShareOfLinear(oneBase.perSecond, allBase.perSecond, threads);
  }
}
BENCHMARK(BM_Scaling)
    ->ArgsProduct({{kBareR3x, kR3xCommand, kBareSerial, kQcCommand}, {1, 2, 4, 8, 16}})
    ->ArgNames({"transport", "phones"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

struct Series {
  std::vector<double> us;
  double linesPerCommand = 0;
};

// Commands on the first phone with the log at `place`, group commit and the
// per-line baseline taking turns in short runs, so that a disk whose speed
// drifts (a shared machine) times both alike. `series` is [per line].
bool TimeCommands(bool qc, Place place, Series series[2]) {
  constexpr int kTurn = 20;  // commands of one mode before the other's
  UseLog(place, false);
  std::vector<Phone> all;
  Exchanges commands;
  if (!StartWithPhones(&all) || !SetUp(qc ? kQcCommand : kR3xCommand, place, all, &commands)) {
    Stop();
    return false;
  }
  plx::Logger& logger = plx::Supervisor::Instance().GetLogger();
  bool ok = commands.roundTrip(0);  // loads the database
  const uint64_t linesBefore = LogLines();
  for (int i = 0; i < 2 * commands.rounds; ++i) {
    const bool perLine = (i / kTurn) % 2 != 0;
    logger.SetOneLinePerWriteForBenchmark(perLine);
    const Clock::time_point begin = Clock::now();
    ok = commands.roundTrip(0) && ok;
    series[perLine].us.push_back(Us(Clock::now() - begin));
  }
  logger.SetOneLinePerWriteForBenchmark(false);
  series[0].linesPerCommand = static_cast<double>(LogLines() - linesBefore) / (2 * commands.rounds);
  Stop();
  return ok;
}

}  // namespace

// The library's command beside the bare exchange of its transport, on the
// first phone, in the same run; the command with group commit beside the
// per-line baseline, on memory and on disk.
static void BM_RoundTrip(benchmark::State& state) {
  const bool qc = state.range(0) != 0;
  state.SetLabel(qc ? "qc_command vs bare_serial" : "r3x_command vs bare_r3x");
  constexpr int kBareRounds = 2000;
  std::vector<double> bare;
  Series command[2][2];  // [place][per line]
  for (auto _ : state) {
    // The bare side first: the library has the serial port once it runs a
    // command on it.
    UseLog(kMemory, false);
    std::vector<Phone> all;
    Exchanges bareSide;
    if (!StartWithPhones(&all) || !SetUp(qc ? kBareSerial : kBareR3x, kMemory, all, &bareSide)) {
      Stop();
      state.SkipWithError("lab, start, arrivals or the first exchange failed");
      return;
    }
    for (int i = 0; i < kBareRounds; ++i) {
      const Clock::time_point begin = Clock::now();
      if (!bareSide.roundTrip(0)) state.SkipWithError("bare round trip failed");
      bare.push_back(Us(Clock::now() - begin));
    }
    bareSide.r3x.clear();
    bareSide.serial.clear();
    Stop();
    for (const Place place : {kMemory, kDisk}) {
      if (!TimeCommands(qc, place, command[place])) {
        state.SkipWithError("a command failed");
        return;
      }
    }
  }
  const double bareMedian = Percentile(bare, 0.5);
  state.counters["bare_median_us"] = bareMedian;
  state.counters["bare_p99_us"] = Percentile(bare, 0.99);
  for (const Place place : {kMemory, kDisk}) {
    const double median = Percentile(command[place][false].us, 0.5);
    const double baseline = Percentile(command[place][true].us, 0.5);
    state.counters[Name(place, "median_us")] = median;
    state.counters[Name(place, "p99_us")] = Percentile(command[place][false].us, 0.99);
    state.counters[Name(place, "median_us", true)] = baseline;
    state.counters[Name(place, "vs_per_line")] = baseline > 0 ? median / baseline : 0;
  }
  state.counters["library_cost_us"] = Percentile(command[kMemory][false].us, 0.5) - bareMedian;
  state.counters["log_lines_per_command"] = command[kMemory][false].linesPerCommand;
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_LogLines(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  plx::Logger& logger = plx::Supervisor::Instance().GetLogger();
  auto line = [&logger](int t) {
    logger.Info(static_cast<uint32_t>(t), "bench", __LINE__, "Sending command (%s)...", "GETVER");
    return true;
  };
  Rate alone[2][2], together[2][2];  // [place][per line]
  double load = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    load = LoadNow();
    for (const Place place : {kMemory, kDisk}) {
      for (const bool perLine : {false, true}) {
        UseLog(place, perLine);
        Measure(threads, 10, line, failures);  // opens the file, names the threads
        alone[place][perLine] = Measure(1, kLogLines[place], line, failures);
        together[place][perLine] = Measure(threads, kLogLines[place], line, failures);
      }
    }
  }
  state.counters["load_1min"] = load;
  for (const Place place : {kMemory, kDisk}) {
    for (const bool perLine : {false, true}) {
      const double one = alone[place][perLine].perSecond, all = together[place][perLine].perSecond;
      if (!perLine) state.counters[Name(place, "one_thread_lines_per_s")] = one;
      state.counters[Name(place, "lines_per_s", perLine)] = all;
      state.counters[Name(place, "share", perLine)] = ShareOfLinear(one, all, threads);
    }
    state.counters[Name(place, "waits_per_1k")] = together[place][false].waits;
  }
}
BENCHMARK(BM_LogLines)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->ArgName("threads")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

// A fresh library directory under `parent` (--<flag>=DIR overrides it), with
// the settings and the command databases.
std::filesystem::path MakeLibraryDirectory(int argc, char** argv, const std::string& flag,
                                           std::string parent) {
  const std::string prefix = "--" + flag + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) parent = argv[i] + prefix.size();
  }
  const auto now = Clock::now().time_since_epoch().count();
  std::filesystem::path directory =
      std::filesystem::path(parent) / ("plx_cmd_bench_" + std::to_string(now));
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "plx_core.ini")
      << "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\nDiag Port=21\n"
         "[COMMAND_DB]\nTest_Command=tc_commands.txt\nQC_Command=qc_commands.txt\n";
  std::ofstream(directory / "tc_commands.txt") << "GETVER|0042|1|0|0|2000|\n";
  std::ofstream(directory / "qc_commands.txt") << "Status|0C|||1000|\n";
  return directory;
}

}  // namespace

int main(int argc, char** argv) {
  libraryDirectory[kMemory] = MakeLibraryDirectory(argc, argv, "memory_dir", "/dev/shm");
  libraryDirectory[kDisk] = MakeLibraryDirectory(argc, argv, "disk_dir", "/var/tmp");
  // A settings file written a moment ago is read afresh each time (see
  // attach_bench); let its times settle first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  UseLog(kMemory, false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  plx::Supervisor::Instance().GetLogger().CloseFile();
  for (const auto& directory : libraryDirectory) std::filesystem::remove_all(directory);
  return 0;
}
