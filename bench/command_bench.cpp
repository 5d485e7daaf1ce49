// What a command costs the library, and whether commands on many phones run
// side by side. Sixteen lab phones with a bulk R3X interface each, answering
// test commands in the R3X framing.
//
//   BM_CommandRoundTrip   one test command through HVXPLX_OnCall (median and
//       p99), beside the bare bulk write and bulk read of the same request
//       and reply on the phone's R3X driver, through the port's device calls,
//       in the same run: the difference is the library's own cost.
//   BM_SixteenPhones      sixteen host threads, each running commands on its
//       own phone, beside one thread on one phone alone: commands per second
//       and the share of linear scaling up to the machine's core count.
//
//   command_bench --log_dir=/dev/shm   (the log on memory)
//   command_bench --log_dir=/var/tmp   (the log on disk)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/module_directory.h"
#include "interface/c_usb_r3x_interface.h"
#include "os/device_stack.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPhones = 16;
constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kWaitMs = 30000;
constexpr uint32_t kTransferMs = 2000;
constexpr uint16_t kGetVersionOpcode = 0x0042;
constexpr uint32_t kReplyCapacity = 512;

std::string logDirectory = "/dev/shm";

// The R3X interfaces that have arrived: device ID and device path.
struct Phones {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint16_t, std::string>> arrived;

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                            [&] { return arrived.size() >= count; });
  }
} phones;

void PLX_STDCALL OnNotify(uintptr_t, const NotifyRecord* record) {
  if (record->eventType != PLX_EVENT_ARRIVAL) return;
  {
    std::lock_guard<std::mutex> hold(phones.lock);
    phones.arrived.emplace_back(record->deviceId, record->devicePath);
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
               R"(","model":"TC","mode":2,"serial":"T)" + std::to_string(i) + "\"}";
  }
  return R"({ "controllers": [ { "ports": 16 } ], "models": [ { "name": "TC",
      "vendorId": "f1a0", "modes": [ { "mode": 2, "productId": "6601", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "00", "protocol": "00",
          "text": "Test Port", "driver": "r3x", "classes": ["r3x"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ],
          "testCommands": [ { "opcode": "0042", "reply": "AA BB" } ] } ] } ] } ],
      "plugged": [ )" +
         plugged + " ] }";
}

bool StartWithPhones() {
  {
    std::lock_guard<std::mutex> hold(phones.lock);
    phones.arrived.clear();
  }
  if (plx_lab_load_text(Lab().c_str()) != PLX_LAB_OK) return false;
  StartParams params = {};
  params.clientObject = 1;
  params.callback = &OnNotify;
  if (HVXPLX_OnCall(OP_START, &params, nullptr) != 0) return false;
  return phones.WaitFor(kPhones);
}

void Stop() { HVXPLX_OnCall(OP_STOP, nullptr, nullptr); }

bool RunCommand(uint16_t deviceId) {
  CommandRequest request = {};
  request.deviceId = deviceId;
  std::strncpy(request.commandName, "GETVER", sizeof request.commandName - 1);
  request.interfaceType = kTestCommandType;
  request.timeoutMs = -1;
  uint8_t reply[kReplyCapacity];
  uint32_t length = sizeof reply;
  CommandResponse response = {0, reply, &length};
  return HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response) == PLX_RESULT_OK;
}

// The same exchange with nothing of the library on the path: a handle of
// its own on the phone's R3X driver, one overlapped bulk write of the framed
// request and one bulk read of the reply, as the interface lays them out.
class BareR3x {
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

// Round trips per second of `threads` host threads, each on its own phone.
template <typename RoundTrip>
double PerSecond(int threads, int roundsEach, RoundTrip roundTrip, std::atomic<int>& failures) {
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < roundsEach; ++i) {
        if (!roundTrip(t)) ++failures;
      }
    });
  }
  const Clock::time_point begin = Clock::now();
  go = true;
  for (std::thread& worker : workers) worker.join();
  return threads * roundsEach / std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

static void BM_CommandRoundTrip(benchmark::State& state) {
  constexpr int kRounds = 2000;
  std::vector<double> command, bare;
  for (auto _ : state) {
    state.PauseTiming();
    if (!StartWithPhones()) {
      state.SkipWithError("lab, start or arrivals failed");
      return;
    }
    std::string path;
    uint16_t id = 0;
    {
      std::lock_guard<std::mutex> hold(phones.lock);
      id = phones.arrived.front().first;
      path = phones.arrived.front().second;
    }
    state.ResumeTiming();
    RunCommand(id);  // loads the database
    for (int i = 0; i < kRounds; ++i) {
      const Clock::time_point begin = Clock::now();
      if (!RunCommand(id)) state.SkipWithError("command failed");
      command.push_back(Us(Clock::now() - begin));
    }
    {
      BareR3x transport(path);
      for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point begin = Clock::now();
        if (!transport.RoundTrip()) state.SkipWithError("bare round trip failed");
        bare.push_back(Us(Clock::now() - begin));
      }
    }
    state.PauseTiming();
    Stop();
    state.ResumeTiming();
  }
  const double commandMedian = Percentile(command, 0.5), bareMedian = Percentile(bare, 0.5);
  state.counters["command_median_us"] = commandMedian;
  state.counters["command_p99_us"] = Percentile(command, 0.99);
  state.counters["bare_median_us"] = bareMedian;
  state.counters["bare_p99_us"] = Percentile(bare, 0.99);
  state.counters["library_cost_us"] = commandMedian - bareMedian;
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// Beside the library's figures, the bare transport's on the same phones:
// how far the lab itself lets sixteen exchanges run side by side.
static void BM_SixteenPhones(benchmark::State& state) {
  constexpr int kCommandsEach = 2000;
  double alone = 0, together = 0, bareAlone = 0, bareTogether = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    state.PauseTiming();
    if (!StartWithPhones()) {
      state.SkipWithError("lab, start or arrivals failed");
      return;
    }
    std::vector<uint16_t> ids;
    std::vector<std::unique_ptr<BareR3x>> bare;
    {
      std::lock_guard<std::mutex> hold(phones.lock);
      for (const auto& phone : phones.arrived) {
        ids.push_back(phone.first);
        bare.push_back(std::make_unique<BareR3x>(phone.second));
      }
    }
    auto command = [&](int t) { return RunCommand(ids[t]); };
    auto transport = [&](int t) { return bare[t]->RoundTrip(); };
    PerSecond(kPhones, 10, command, failures);  // loads the database, wakes the threads
    state.ResumeTiming();
    alone = PerSecond(1, kCommandsEach, command, failures);
    together = PerSecond(kPhones, kCommandsEach, command, failures);
    bareAlone = PerSecond(1, kCommandsEach * 10, transport, failures);
    bareTogether = PerSecond(kPhones, kCommandsEach * 10, transport, failures);
    bare.clear();
    state.PauseTiming();
    Stop();
    state.ResumeTiming();
  }
  if (failures != 0) state.SkipWithError("round trips failed");
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int linearUpTo = std::max(1, std::min(kPhones, cores));
  state.counters["cores"] = cores;
  state.counters["one_phone_per_s"] = alone;
  state.counters["sixteen_phones_per_s"] = together;
  // Goal: at least 0.8 of linear up to the core count.
  state.counters["share_of_linear"] = alone > 0 ? together / (alone * linearUpTo) : 0;
  state.counters["bare_one_phone_per_s"] = bareAlone;
  state.counters["bare_sixteen_phones_per_s"] = bareTogether;
  state.counters["bare_share_of_linear"] =
      bareAlone > 0 ? bareTogether / (bareAlone * linearUpTo) : 0;
}
BENCHMARK(BM_SixteenPhones)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--log_dir=", 10) == 0) logDirectory = argv[i] + 10;
  }
  const std::filesystem::path directory =
      std::filesystem::path(logDirectory) /
      ("plx_cmd_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "plx_core.ini")
      << "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n"
         "[COMMAND_DB]\nTest_Command=tc_commands.txt\n";
  std::ofstream(directory / "tc_commands.txt") << "GETVER|0042|1|0|0|2000|\n";
  // A settings file written a moment ago is read afresh each time (see
  // attach_bench); let its times settle first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  plx::SetModuleDirectoryForTesting(directory.string() + "/");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}
