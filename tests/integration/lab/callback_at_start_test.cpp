#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr uintptr_t kClientObject = 0x51;
constexpr size_t kInterfacesPresent = 4;  // two P1 phones, a modem and a diag port each
constexpr int kRounds = 30;

std::mutex heardLock;
std::vector<NotifyRecord> heard;

void PLX_STDCALL Hear(uintptr_t, const NotifyRecord* record) {
  std::lock_guard<std::mutex> lock(heardLock);
  heard.push_back(*record);
}

std::vector<NotifyRecord> Heard() {
  std::lock_guard<std::mutex> lock(heardLock);
  return heard;
}

// Waits up to `ms` for `count` records.
std::vector<NotifyRecord> WaitHeard(size_t count, uint32_t ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Heard().size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Heard();
}

// Keeps two processors busy and confines the calling thread, and every
// thread it starts meanwhile (the library's threads among them), to them:
// one thread runs on while another is preempted at any point, and the order
// of the start's steps must hold whichever runs first. Tests beside this one
// keep the other processors.
class ProcessorLoad {
 public:
  static constexpr int kProcessors = 2;
  static constexpr unsigned kSpinners = 2 * kProcessors;

  ProcessorLoad() {
#if defined(__linux__)
    pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (pinned_) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kProcessors; ++cpu) {
        if (!CPU_ISSET(cpu, &saved_)) continue;
        CPU_SET(cpu, &some);
        ++taken;
      }
      pinned_ = sched_setaffinity(0, sizeof some, &some) == 0;
    }
#endif
    for (unsigned i = 0; i < kSpinners; ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~ProcessorLoad() {
    stop_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
#if defined(__linux__)
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
#if defined(__linux__)
  cpu_set_t saved_;
  bool pinned_ = false;
#endif
};

class CallbackAtStartTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n");
    LoadLab(TwoModeLab("", R"({ "port": "0.1", "model": "P1", "mode": 2 },
                              { "port": "0.3", "model": "P1", "mode": 2 })"));
  }
};

// Regression: the start posted the callback's registration while the "usb"
// thread already sent its announcements of the phones present, which
// overtook it: a host that listens only through its callback missed them.
TEST_F(CallbackAtStartTest, CallbackHearsEveryInterfacePresentAtTheStart) {
  ProcessorLoad load;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::lock_guard<std::mutex> lock(heardLock);
      heard.clear();
    }
    ASSERT_EQ(Start(false, kClientObject, &Hear), PLX_RESULT_OK);
    const std::vector<NotifyRecord> records = WaitHeard(kInterfacesPresent);
    ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);

    ASSERT_EQ(records.size(), kInterfacesPresent) << "round " << round;
    std::vector<std::string> paths;
    for (const NotifyRecord& record : records) {
      EXPECT_EQ(record.eventType, PLX_EVENT_ARRIVAL);
      EXPECT_STREQ(record.pidText, "pid_61fe");
      paths.push_back(record.devicePath);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "round " << round;
  }
}

}  // namespace
}  // namespace plx::test
