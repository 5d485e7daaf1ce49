// Arrival-to-callback latency: N phones of four interfaces each are plugged
// into a tree of hubs on the lab, one after the other, and every interface's
// arrival is timed until the host's callback runs for it. Reported per N:
// the median and p99 latency and the cost per arrival.
//
//   arrival_bench --log_dir=/dev/shm   (the log on memory)
//   arrival_bench --log_dir=/var/tmp   (the log on disk)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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
constexpr int kInterfacesPerPhone = 4;

std::mutex timesLock;
std::vector<Clock::time_point> callbackTimes;

void PLX_STDCALL OnNotify(uintptr_t, const NotifyRecord* record) {
  if (record->eventType != PLX_EVENT_ARRIVAL) return;
  std::lock_guard<std::mutex> lock(timesLock);
  callbackTimes.push_back(Clock::now());
}

// 16 root ports, an 8-port hub on each, and an 8-port hub on each of those:
// 1024 ports three levels down.
constexpr int kRootPorts = 16;

std::string Lab() {
  std::string hubs = "[";
  for (int port = 1; port <= kRootPorts; ++port) {
    hubs += std::string(port > 1 ? "," : "") + "{\"port\":" + std::to_string(port) +
            ",\"ports\":8,\"hubs\":[";
    for (int inner = 1; inner <= 8; ++inner) {
      hubs += std::string(inner > 1 ? "," : "") + "{\"port\":" + std::to_string(inner) +
              ",\"ports\":8}";
    }
    hubs += "]}";
  }
  hubs += "]";
  const std::string function =
      R"(, "driver": "generic", "service": "usbser", "endpoints": [ { "address": "8X" }, { "address": "0X" } ] })";
  std::string interfaces;
  const char* classes[] = {"modem", "comport", "modem", "comport"};
  for (int i = 0; i < kInterfacesPerPhone; ++i) {
    std::string entry = std::string(i ? "," : "") + "{ \"number\": " + std::to_string(i) +
                        ", \"class\": \"ff\", \"text\": \"Port" + std::to_string(i) +
                        "\", \"classes\": [\"" + classes[i] + "\"]" + function;
    std::replace(entry.begin(), entry.end(), 'X', static_cast<char>('1' + i));
    interfaces += entry;
  }
  return R"({ "controllers": [ { "service": "usbehci", "ports": )" + std::to_string(kRootPorts) +
         R"(, "hubs": )" + hubs +
         R"( } ], "models": [ { "name": "B4", "vendorId": "f1a0", "product": "Bench",
         "modes": [ { "mode": 1, "productId": "6100", "interfaces": [ )" +
         interfaces + " ] } ] } ] }";
}

std::string PortOf(int index) {
  return "0." + std::to_string(index / 64 + 1) + "." + std::to_string(index / 8 % 8 + 1) + "." +
         std::to_string(index % 8 + 1);
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[at];
}

}  // namespace

static void BM_ArrivalToCallback(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  double perArrival = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (plx_lab_load_text(Lab().c_str()) != PLX_LAB_OK) {
      state.SkipWithError("lab refused");
      return;
    }
    StartParams params = {};
    params.clientObject = 1;
    params.callback = &OnNotify;
    HVXPLX_OnCall(OP_START, &params, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the callback registration
    {
      std::lock_guard<std::mutex> lock(timesLock);
      callbackTimes.clear();
    }
    state.ResumeTiming();

    const Clock::time_point begin = Clock::now();
    for (int phone = 0; phone < phones; ++phone) {
      const Clock::time_point plugged = Clock::now();
      size_t before;
      {
        std::lock_guard<std::mutex> lock(timesLock);
        before = callbackTimes.size();
      }
      plx_lab_plug(PortOf(phone).c_str(), "B4", 1, ("S" + std::to_string(phone)).c_str());
      std::lock_guard<std::mutex> lock(timesLock);
      Clock::time_point previous = plugged;
      for (size_t i = before; i < callbackTimes.size(); ++i) {
        latencies.push_back(
            std::chrono::duration<double, std::micro>(callbackTimes[i] - previous).count());
        previous = callbackTimes[i];
      }
    }
    const double total = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    perArrival = total / (phones * kInterfacesPerPhone);

    state.PauseTiming();
    HVXPLX_OnCall(OP_STOP, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["arrivals"] = static_cast<double>(latencies.size());
  state.counters["median_us"] = Percentile(latencies, 0.5);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["per_arrival_us"] = perArrival;
}
BENCHMARK(BM_ArrivalToCallback)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::filesystem::path directory = plx::bench::FreshBenchDirectory(argc, argv, "plx_bench_");
  std::ofstream(directory / "plx_core.ini")
      << "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6100=3\n";
  plx::SetModuleDirectoryForTesting(directory.string() + "/");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}
