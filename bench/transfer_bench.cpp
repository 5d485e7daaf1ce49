// Whether bulk writes through HVXPLX_OnCall on several phones run side by
// side as well as the lab's own bulk call does. Sixteen lab phones of one
// transport (the ADB driver's bulk pipes, or WinUSB), whose firmware takes
// what the host sends; the library runs in the configured ID mode, which
// gives ports 0.1 to 0.16 the IDs 0 to 15.
//
//   BM_BulkWrite/<transport>/<phones>   that many host threads, each writing
//       64 bytes a call on its own phone, beside one thread on one phone, in
//       the same run, on three paths:
//         bare    the lab call with nothing of the library on the path: a
//                 handle (ADB) or WinUSB binding of its own on the phone
//         entry   OP_WRITE_INTERFACE on the phones of IDs 0 to 7, whose
//                 session is found through the slot of its ID
//         today   OP_WRITE_INTERFACE on the phones of IDs 8 to 15 with the
//                 library's searches by ID under the list lock, the way every
//                 call found its session before the slots (the same code,
//                 kept for IDs the slots do not cover; switched on for these
//                 measurements alone)
//       `<path>_us` is a thread's time per call with that many phones;
//       `<path>_growth` that time against one phone's; `entry_vs_bare` and
//       `today_vs_bare` the bare growth over the path's: 1 when the library
//       scales as well as the lab does (the goal: 0.8 with 8 phones).
//       `cores` is the run's own core count (its affinity mask), `load_1min`
//       the machine's load when the run began. Each figure is the median of
//       kRepetitions interleaved measurements.
//
//   transfer_bench --log_dir=/dev/shm   (the log on memory)
//   transfer_bench --log_dir=/var/tmp   (the log on disk)
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_directory.h"
#include "core/module_directory.h"
#include "core/supervisor.h"
#include "discovery/usb_utility.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/win_usb_binding.h"
#include "interface/win_usb_channel.h"
#include "os/device_stack.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"
#include "run_machine.h"
#include "session/session_mgr.h"

namespace {

using plx::bench::LoadNow;
using plx::bench::RunCores;

using Clock = std::chrono::steady_clock;
constexpr int kPhonesPerPath = 8;
constexpr int kPhones = 2 * kPhonesPerPath;
constexpr uint32_t kWaitMs = 30000;
constexpr uint32_t kTransferMs = 2000;
constexpr uint32_t kWriteSize = 64;
constexpr int kRepetitions = 7;
constexpr double kMeasureSeconds = 0.03;  // one thread's measurement

struct Transport {
  const char* name;
  const char* model;
  uint32_t type;
};
const Transport kTransports[] = {{"adb", "ADB", 23}, {"winusb", "WINUSB", 28}};

// The device path of each device ID, from the arrivals.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint16_t, std::string> paths;

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                            [&] { return paths.size() >= count; });
  }
} arrivals;

void PLX_STDCALL OnNotify(uintptr_t, const NotifyRecord* record) {
  if (record->eventType != PLX_EVENT_ARRIVAL) return;
  {
    std::lock_guard<std::mutex> hold(arrivals.lock);
    arrivals.paths[record->deviceId] = record->devicePath;
  }
  arrivals.changed.notify_all();
}

std::string Lab(const Transport& transport, const std::string& programFiles) {
  std::string plugged;
  for (int i = 0; i < kPhones; ++i) {
    plugged += std::string(i ? "," : "") + R"({"port":"0.)" + std::to_string(i + 1) +
               R"(","model":")" + transport.model + R"(","serial":"S)" + std::to_string(i) + "\"}";
  }
  auto model = [](const char* name, const char* productId, const char* product, const char* driver,
                  const char* protocol, const char* outAddress) {
    return std::string(R"({ "name": ")") + name + R"(", "vendorId": "f1a0", "product": ")" +
           product + R"(", "modes": [ { "mode": 1, "productId": ")" + productId +
           R"(", "interfaces": [ { "number": 0, "class": "ff", "subclass": "42", "protocol": ")" +
           protocol + R"(", "driver": ")" + driver +
           R"(", "firmware": "none", "classes": ["adb"], "endpoints": [ { "address": "81" },
             { "address": ")" +
           outAddress + R"(" } ] } ] } ] })";
  };
  return R"({ "programFiles": ")" + programFiles +
         R"(", "controllers": [ { "ports": 16 } ], "models": [ )" +
         model("ADB", "6a11", "Halvex A0", "adb", "01", "01") + "," +
         model("WINUSB", "6a12", "Fastboot Mode", "winusb", "03", "02") + R"( ], "plugged": [ )" +
         plugged + " ] }";
}

// The lower-case instance ID of the lab's host controller, by which the
// configured mode names its root.
std::string ControllerId() {
  const std::vector<std::string> hubs =
      plx::UsbUtility::EnumerateInterfaces(plx::os::kUsbHubInterfaceClass);
  std::string hubId;
  if (hubs.empty() || plx::UsbUtility::GetInstanceId(hubs[0], hubId) != plx::kOk) return {};
  plx::os::DevInst hub = 0, controller = 0;
  char id[513] = {};
  plx::os::Devices().LocateDevNode(&hub, hubId.c_str(), 0);
  plx::os::Devices().GetParentNode(&controller, hub, 0);
  plx::os::Devices().GetDeviceId(controller, id, sizeof id - 1, 0);
  std::string text = id;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The shared configuration file of the configured mode for the loaded lab:
// IDs 0 to 15 by root port.
void WriteIdConfiguration(const std::filesystem::path& programFiles) {
  const std::filesystem::path dir = programFiles / "Common Files" / "Halvex Shared" / "QTRSDK";
  std::filesystem::create_directories(dir);
  std::ofstream config(dir / "USBConnectivityConfig.ini", std::ios::trunc);
  config << "[HISTORY]\nwhen=bench\n[ROOT_TID]\n" << ControllerId() << "=0\n[PORTS]\n";
  for (int i = 0; i < kPhones; ++i) {
    config << "0." << i + 1 << "=" << i << ",\n";
  }
}

uint16_t EntryId(int phone) { return static_cast<uint16_t>(phone); }
uint16_t TodayId(int phone) { return static_cast<uint16_t>(kPhonesPerPath + phone); }

// A fresh lab and library with every phone arrived; the device paths by ID.
bool StartWithPhones(const Transport& transport, const std::string& programFiles,
                     std::map<uint16_t, std::string>* paths) {
  {
    std::lock_guard<std::mutex> hold(arrivals.lock);
    arrivals.paths.clear();
  }
  if (plx_lab_load_text(Lab(transport, programFiles).c_str()) != PLX_LAB_OK) return false;
  WriteIdConfiguration(programFiles);
  StartParams params = {};
  params.clientObject = 1;
  params.callback = &OnNotify;
  if (HVXPLX_OnCall(OP_START, &params, nullptr) != 0) return false;
  if (!arrivals.WaitFor(kPhones)) return false;
  std::lock_guard<std::mutex> hold(arrivals.lock);
  *paths = arrivals.paths;
  for (int phone = 0; phone < kPhonesPerPath; ++phone) {
    if (!paths->count(EntryId(phone)) || !paths->count(TodayId(phone))) return false;
  }
  return true;
}

void Stop() { HVXPLX_OnCall(OP_STOP, nullptr, nullptr); }

uint8_t gBytes[kWriteSize] = {};

bool EntryWrite(uint16_t deviceId, uint32_t type) {
  InterfaceIORequest request = {deviceId, {}, gBytes, kWriteSize, kTransferMs, type};
  return HVXPLX_OnCall(OP_WRITE_INTERFACE, &request, nullptr) == PLX_RESULT_OK &&
         request.length == kWriteSize;
}

// The ADB driver's bulk write on a handle of its own on the phone's write
// pipe, as the library's interface lays it out.
class alignas(64) BareAdb {
 public:
  explicit BareAdb(const std::string& path)
      : pipe_(plx::os::Devices().OpenDevice(
            (path + "\\BulkWrite").c_str(), plx::os::kGenericRead | plx::os::kGenericWrite,
            plx::os::kFileShareRead | plx::os::kFileShareWrite, plx::os::kOpenExisting, 0)) {}
  ~BareAdb() {
    if (pipe_ != nullptr) plx::os::Devices().CloseDevice(pipe_);
  }
  BareAdb(const BareAdb&) = delete;
  BareAdb& operator=(const BareAdb&) = delete;
  bool Ready() const { return pipe_ != nullptr; }

  bool Write() {
    const plx::AdbTransferBlock block{kTransferMs, kWriteSize, gBytes, 0};
    uint32_t count = 0, returned = 0;
    return plx::os::Devices().IoControl(pipe_, plx::kIoctlAdbBulkWrite, &block, sizeof block,
                                        &count, sizeof count, &returned, nullptr) &&
           count == kWriteSize;
  }

 private:
  plx::os::DeviceHandle pipe_;
};

// WinUSB's overlapped pipe write and its wait, on a binding of its own.
class alignas(64) BareWinUsb {
 public:
  explicit BareWinUsb(const std::string& path)
      : channel_(plx::WinUsbChannel::Open(path)), done_(plx::os::CreateEvent(true, false)) {}
  ~BareWinUsb() {
    if (done_ != nullptr) plx::os::CloseEvent(done_);
  }
  BareWinUsb(const BareWinUsb&) = delete;
  BareWinUsb& operator=(const BareWinUsb&) = delete;
  bool Ready() const { return channel_ != nullptr && done_ != nullptr; }

  bool Write() {
    const plx::WinUsbBinding::Entries& winUsb = plx::WinUsbBinding::Instance().Get();
    plx::os::ResetEvent(done_);
    plx::os::Overlapped overlapped;
    overlapped.event = done_;
    uint32_t transferred = 0;
    if (!winUsb.writePipe(channel_->Binding(), channel_->OutPipeId(), gBytes, kWriteSize,
                          &transferred, &overlapped) &&
        plx::os::LastError() != plx::os::kErrorIoPending) {
      return false;
    }
    return winUsb.getOverlappedResult(channel_->Binding(), &overlapped, &transferred, true) &&
           transferred == kWriteSize;
  }

 private:
  std::shared_ptr<plx::WinUsbChannel> channel_;
  plx::os::EventHandle done_;
};

// The bare calls of the first kPhonesPerPath phones (the entry's IDs).
struct BareCalls {
  std::vector<std::unique_ptr<BareAdb>> adb;
  std::vector<std::unique_ptr<BareWinUsb>> winUsb;

  bool Open(const Transport& transport, const std::map<uint16_t, std::string>& paths) {
    plx::WinUsbBinding::Instance().Load();
    for (int phone = 0; phone < kPhonesPerPath; ++phone) {
      const std::string& path = paths.at(EntryId(phone));
      if (transport.type == 23) {
        adb.push_back(std::make_unique<BareAdb>(path));
        if (!adb.back()->Ready()) return false;
      } else {
        winUsb.push_back(std::make_unique<BareWinUsb>(path));
        if (!winUsb.back()->Ready()) return false;
      }
    }
    return true;
  }
  bool Write(int phone) { return adb.empty() ? winUsb[phone]->Write() : adb[phone]->Write(); }
};

// `threads` threads, each making `calls` calls on its own phone: a thread's
// time per call (wall time of the whole over the calls of one thread).
double PerCallUs(int threads, int calls, const std::function<bool(int)>& call,
                 std::atomic<int>& failures) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        if (!call(t)) ++failures;
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  const Clock::time_point begin = Clock::now();
  go = true;
  for (std::thread& worker : workers) worker.join();
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / calls;
}

// A measurement of the path `p`; the third searches by ID as before the slots.
double MeasurePath(int p, int threads, int calls, const std::function<bool(int)>& path,
                   std::atomic<int>& failures) {
  plx::SessionMgr& sessions = plx::Supervisor::Instance().GetSessionMgr();
  sessions.SearchByIdUnderTheListLockForBenchmark(p == 2);
  const double us = PerCallUs(threads, calls, path, failures);
  sessions.SearchByIdUnderTheListLockForBenchmark(false);
  return us;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One path's figures: a thread's time per call alone and with `threads`.
struct PathFigures {
  std::vector<double> alone, together;
  double Growth() const {
    const double one = Median(alone);
    return one > 0 ? Median(together) / one : 0;
  }
};

std::filesystem::path gProgramFiles;

}  // namespace

static void BM_BulkWrite(benchmark::State& state) {
  const Transport& transport = kTransports[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  state.SetLabel(transport.name);
  const uint32_t type = transport.type;
  PathFigures bare, entry, today;
  double load = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    load = LoadNow();
    std::map<uint16_t, std::string> paths;
    BareCalls bareCalls;
    if (!StartWithPhones(transport, gProgramFiles.string(), &paths) ||
        !bareCalls.Open(transport, paths)) {
      Stop();
      state.SkipWithError("lab, start, arrivals or the bare handles failed");
      return;
    }
    const std::function<bool(int)> paths3[] = {
        [&bareCalls](int t) { return bareCalls.Write(t); },
        [type](int t) { return EntryWrite(EntryId(t), type); },
        [type](int t) { return EntryWrite(TodayId(t), type); },
    };
    PathFigures* figures[] = {&bare, &entry, &today};
    // Opens the library's handles; sizes each path's measurement.
    int calls[3];
    for (int p = 0; p < 3; ++p) {
      MeasurePath(p, kPhonesPerPath, 100, paths3[p], failures);
      const double us = MeasurePath(p, 1, 2000, paths3[p], failures);
      calls[p] = std::max(1000, static_cast<int>(kMeasureSeconds * 1e6 / std::max(us, 0.01)));
    }
    for (int r = 0; r < kRepetitions; ++r) {
      for (int p = 0; p < 3; ++p) {
        figures[p]->alone.push_back(MeasurePath(p, 1, calls[p], paths3[p], failures));
        figures[p]->together.push_back(MeasurePath(p, threads, calls[p], paths3[p], failures));
      }
    }
    bareCalls = BareCalls();
    Stop();
  }
  if (failures != 0) state.SkipWithError("writes failed");
  state.counters["cores"] = RunCores();
  state.counters["load_1min"] = load;
  state.counters["bare_us_1"] = Median(bare.alone);
  state.counters["bare_us"] = Median(bare.together);
  state.counters["entry_us_1"] = Median(entry.alone);
  state.counters["entry_us"] = Median(entry.together);
  state.counters["today_us_1"] = Median(today.alone);
  state.counters["today_us"] = Median(today.together);
  state.counters["bare_growth"] = bare.Growth();
  state.counters["entry_growth"] = entry.Growth();
  state.counters["today_growth"] = today.Growth();
  state.counters["entry_vs_bare"] = entry.Growth() > 0 ? bare.Growth() / entry.Growth() : 0;
  state.counters["today_vs_bare"] = today.Growth() > 0 ? bare.Growth() / today.Growth() : 0;
}
BENCHMARK(BM_BulkWrite)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"transport", "phones"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  const std::filesystem::path directory =
      plx::bench::FreshBenchDirectory(argc, argv, "plx_transfer_bench_");
  std::ofstream(directory / "plx_core.ini") << "[VENDOR]\nvid_f1a0=1\n[DEVICEID]\nMode=2\n";
  gProgramFiles = directory / "ProgramFiles";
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
