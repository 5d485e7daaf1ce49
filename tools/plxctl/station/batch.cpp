#include "batch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace plxctl {
namespace {

constexpr uint32_t kSliceMs = 10;

// Results handed from the phones' threads to the station's.
struct Outbox {
  std::mutex lock;
  std::deque<PhoneResult> ready;

  void Put(PhoneResult result) {
    std::lock_guard<std::mutex> hold(lock);
    ready.push_back(std::move(result));
  }
  std::deque<PhoneResult> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::deque<PhoneResult> taken;
    taken.swap(ready);
    return taken;
  }
};

}  // namespace

std::vector<PhoneResult> Batch::Run(const std::vector<DeviceView>& phones, const Finished& finished,
                                    const std::function<void()>& started) {
  Outbox outbox;
  std::vector<std::thread> threads;
  threads.reserve(phones.size());
  for (const DeviceView& phone : phones) {
    threads.emplace_back([this, &outbox, phone] {
      PhoneResult result;
      result.device = phone;
      const auto begun = std::chrono::steady_clock::now();
      job_(phone, result);
      result.took = std::chrono::steady_clock::now() - begun;
      outbox.Put(std::move(result));
    });
  }
  if (started) started();
  std::vector<PhoneResult> results;
  while (results.size() < phones.size()) {
    station_.PassTime(kSliceMs);
    for (PhoneResult& result : outbox.Take()) {
      // The phone as it came back, with the types its arrivals told: those
      // are this thread's.
      if (result.backId) result.back = station_.Device(*result.backId);
      // Back, and gone before it settled: the phone is not there in its new
      // mode, and the switch has failed.
      if (result.backId && !result.back) result.detail = "the phone left its port again";
      finished(result);
      results.push_back(std::move(result));
    }
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

}  // namespace plxctl
