// What a phone costs as a station fills up. Phones of one serial function
// each are plugged into a tree of hubs on the lab (8 x 8 x 8 x 8 ports).
//
//   BM_AttachOneAfterAnother/N  N phones plugged one after another: the cost of
//       the first hundred beside the cost of the last hundred (wall and CPU
//       time of the whole process per arrival), and the total.
//   BM_StartWithPresent/N       N phones present when the library starts: from
//       the start to the callback of the last phone, beside the same start
//       with one phone present.
//   BM_ArrivalLatency           to the host callback from the plug call (the
//       lab's own tree work included) and from the moment the lab sends the
//       interface arrival (the library's part alone), median and p99, and the
//       process CPU per arrival, beside the bare round trip of one sent
//       message between two threads of the port (the hand-off that the
//       library's path repeats).
//
//   attach_bench --log_dir=/dev/shm   (the log on memory)
//   attach_bench --log_dir=/var/tmp   (the log on disk)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_directory.h"
#include "core/module_directory.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 100;  // phones per measured block
constexpr uint32_t kCallbackWaitMs = 30000;

// Arrival callbacks, counted and time-stamped.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;

  void Clear() {
    std::lock_guard<std::mutex> hold(lock);
    times.clear();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return times.size();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(kCallbackWaitMs),
                            [&] { return times.size() >= count; });
  }
} arrivals;

void PLX_STDCALL OnNotify(uintptr_t, const NotifyRecord* record) {
  if (record->eventType != PLX_EVENT_ARRIVAL) return;
  {
    std::lock_guard<std::mutex> hold(arrivals.lock);
    arrivals.times.push_back(Clock::now());
  }
  arrivals.changed.notify_all();
}

double ProcessCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Hubs `levels` deep below 8 root ports, 8 ports each.
std::string Hubs(int levels) {
  if (levels == 0) return "[]";
  std::string hubs = "[";
  for (int port = 1; port <= 8; ++port) {
    hubs += std::string(port > 1 ? "," : "") + "{\"port\":" + std::to_string(port) +
            ",\"ports\":8,\"hubs\":" + Hubs(levels - 1) + "}";
  }
  return hubs + "]";
}

std::string PortOf(int index) {
  return "0." + std::to_string(index / 512 % 8 + 1) + "." + std::to_string(index / 64 % 8 + 1) +
         "." + std::to_string(index / 8 % 8 + 1) + "." + std::to_string(index % 8 + 1);
}

// A machine of 4096 ports and a one-function phone model; `present` phones
// plugged already.
std::string Lab(int present) {
  std::string plugged = "[";
  for (int i = 0; i < present; ++i) {
    plugged += std::string(i ? "," : "") + "{\"port\":\"" + PortOf(i) +
               "\",\"model\":\"S1\",\"mode\":1,\"serial\":\"S" + std::to_string(i) + "\"}";
  }
  plugged += "]";
  return R"({ "controllers": [ { "service": "usbehci", "ports": 8, "hubs": )" + Hubs(3) +
         R"( } ], "models": [ { "name": "S1", "vendorId": "f1a0", "product": "Bench",
         "modes": [ { "mode": 1, "productId": "6100", "interfaces": [
           { "number": 0, "class": "ff", "text": "Port0", "classes": ["comport"],
             "driver": "generic", "service": "usbser",
             "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] } ],
         "plugged": )" +
         plugged + " }";
}

bool Start() {
  StartParams params = {};
  params.clientObject = 1;
  params.callback = &OnNotify;
  return HVXPLX_OnCall(OP_START, &params, nullptr) == 0;
}

void Stop() { HVXPLX_OnCall(OP_STOP, nullptr, nullptr); }

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[at];
}

}  // namespace

static void BM_AttachOneAfterAnother(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  double firstWall = 0, lastWall = 0, firstCpu = 0, lastCpu = 0, totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (plx_lab_load_text(Lab(0).c_str()) != PLX_LAB_OK || !Start()) {
      state.SkipWithError("lab or start refused");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    arrivals.Clear();
    state.ResumeTiming();

    const Clock::time_point begin = Clock::now();
    Clock::time_point blockBegin = begin;
    double blockCpu = ProcessCpuUs();
    for (int phone = 0; phone < phones; ++phone) {
      plx_lab_plug(PortOf(phone).c_str(), "S1", 1, ("S" + std::to_string(phone)).c_str());
      const bool first = phone == kBlock - 1, last = phone == phones - 1;
      if (first || last) {
        arrivals.WaitFor(static_cast<size_t>(phone) + 1);
        const double wall = Us(Clock::now() - blockBegin) / kBlock;
        const double cpu = (ProcessCpuUs() - blockCpu) / kBlock;
        (first ? firstWall : lastWall) = wall;
        (first ? firstCpu : lastCpu) = cpu;
      }
      if (phone == phones - kBlock - 1) {
        arrivals.WaitFor(static_cast<size_t>(phone) + 1);
        blockBegin = Clock::now();
        blockCpu = ProcessCpuUs();
      }
    }
    arrivals.WaitFor(static_cast<size_t>(phones));
    totalMs = Us(Clock::now() - begin) / 1000;

    state.PauseTiming();
    Stop();
    state.ResumeTiming();
  }
  state.counters["first100_wall_us"] = firstWall;
  state.counters["last100_wall_us"] = lastWall;
  state.counters["first100_cpu_us"] = firstCpu;
  state.counters["last100_cpu_us"] = lastCpu;
  state.counters["cpu_ratio"] = firstCpu > 0 ? lastCpu / firstCpu : 0;
  state.counters["total_ms"] = totalMs;
}
BENCHMARK(BM_AttachOneAfterAnother)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_StartWithPresent(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  double baselineMs = 0, startMs = 0;
  for (auto _ : state) {
    for (int present : {1, phones}) {
      state.PauseTiming();
      if (plx_lab_load_text(Lab(present).c_str()) != PLX_LAB_OK) {
        state.SkipWithError("lab refused");
        return;
      }
      arrivals.Clear();
      state.ResumeTiming();
      const Clock::time_point begin = Clock::now();
      if (!Start()) {
        state.SkipWithError("start refused");
        return;
      }
      if (!arrivals.WaitFor(static_cast<size_t>(present))) state.SkipWithError("phones missing");
      (present == 1 ? baselineMs : startMs) = Us(Clock::now() - begin) / 1000;
      state.PauseTiming();
      Stop();
      state.ResumeTiming();
    }
  }
  state.counters["one_present_ms"] = baselineMs;
  state.counters["all_present_ms"] = startMs;
}
BENCHMARK(BM_StartWithPresent)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

// The bare hand-off: a message sent to a window of another thread and
// handled there, as the port does it, with nothing else on the path.
double SendRoundTripUs(int rounds) {
  struct Quiet : plx::os::WindowProcedure {
    plx::os::LResult OnMessage(plx::os::WindowHandle, uint32_t, plx::os::WParam,
                               plx::os::LParam) override {
      return 0;
    }
  } procedure;
  std::atomic<plx::os::WindowHandle> window{0};
  std::thread owner([&] {
    const plx::os::WindowHandle own = plx::os::CreateHiddenWindow(&procedure);
    window = own;
    plx::os::Message message;
    while (plx::os::GetMessage(&message, own) > 0) plx::os::DispatchMessage(message);
    plx::os::DestroyWindow(own);
  });
  while (window == 0) std::this_thread::yield();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point begin = Clock::now();
    plx::os::SendMessage(window, plx::os::kWmUser, 0, 0);
    times.push_back(Us(Clock::now() - begin));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the owner fall asleep
  }
  plx::os::PostMessage(window, plx::os::kWmQuit, 0, 0);
  owner.join();
  return Percentile(times, 0.5);
}

}  // namespace

static void BM_ArrivalLatency(benchmark::State& state) {
  constexpr int kPhones = 200;
  std::vector<double> latencies, fromArrival;
  double handoff = 0, cpuPerArrival = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (plx_lab_load_text(Lab(0).c_str()) != PLX_LAB_OK || !Start()) {
      state.SkipWithError("lab or start refused");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    arrivals.Clear();
    state.ResumeTiming();
    const double cpuBegin = ProcessCpuUs();
    for (int phone = 0; phone < kPhones; ++phone) {
      const Clock::time_point plugged = Clock::now();
      plx_lab_plug(PortOf(phone).c_str(), "S1", 1, ("S" + std::to_string(phone)).c_str());
      arrivals.WaitFor(static_cast<size_t>(phone) + 1);
      const Clock::time_point sent{std::chrono::nanoseconds(plx_lab_last_arrival_sent_ns())};
      {
        std::lock_guard<std::mutex> hold(arrivals.lock);
        latencies.push_back(Us(arrivals.times.back() - plugged));
        fromArrival.push_back(Us(arrivals.times.back() - sent));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // threads fall asleep
    }
    cpuPerArrival = (ProcessCpuUs() - cpuBegin) / kPhones;
    state.PauseTiming();
    Stop();
    handoff = SendRoundTripUs(200);
    state.ResumeTiming();
  }
  state.counters["median_us"] = Percentile(latencies, 0.5);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["from_arrival_median_us"] = Percentile(fromArrival, 0.5);
  state.counters["from_arrival_p99_us"] = Percentile(fromArrival, 0.99);
  state.counters["cpu_per_arrival_us"] = cpuPerArrival;
  state.counters["handoff_median_us"] = handoff;
}
BENCHMARK(BM_ArrivalLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::filesystem::path directory = plx::bench::FreshBenchDirectory(argc, argv, "plx_bench_");
  std::ofstream(directory / "plx_core.ini")
      << "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6100=3\n";
  // A station's settings file was written long before the library reads it;
  // one written a moment ago is read afresh each time, its times may not
  // show the next edit yet.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  plx::SetModuleDirectoryForTesting(directory.string() + "/");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}
