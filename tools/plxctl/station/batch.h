// One job on many phones at once: each phone on a thread of its own, while
// the thread that started the station keeps taking the library's messages
// (its callbacks wait for that thread, and a switch waits for the phone to
// come back); on a service's station its host thread takes them. Each
// phone's result is handed over as it finishes, on the thread that runs
// the batch; what becomes of it is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station.h"

namespace plxctl {

struct PhoneResult {
  DeviceView device;
  uint32_t code = PLX_RESULT_OK;
  Operation operation = Operation::kDevice;
  std::string detail;              // a failure's text of its own
  std::vector<uint8_t> bytes;      // a reply or the bytes read
  uint32_t length = 0;             // bytes written
  std::optional<uint16_t> backId;  // a switched phone's ID once it is back
  std::optional<DeviceView> back;  // and the phone as it came back
  std::chrono::steady_clock::duration took{};
  bool Ok() const { return code == PLX_RESULT_OK && detail.empty(); }
};

class Batch {
 public:
  // The job runs on a phone's own thread and may use the station's Call
  // and WaitEvent only.
  using Job = std::function<void(const DeviceView& phone, PhoneResult& result)>;
  using Finished = std::function<void(const PhoneResult& result)>;

  Batch(Station& station, Job job) : station_(station), job_(std::move(job)) {}

  // Runs the job on every phone and returns once all have finished;
  // `started` is called once every thread runs.
  std::vector<PhoneResult> Run(const std::vector<DeviceView>& phones, const Finished& finished,
                               const std::function<void()>& started = {});

 private:
  Station& station_;
  Job job_;
};

}  // namespace plxctl
