// Host calls and device events on several phones at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "lab_test_fixture.h"
#include "session/session_iterator.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr uint32_t kModemType = 3;
constexpr int kModemInterface = 1;
constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";

class SessionConcurrencyTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }

  bool WaitFor(const std::string& text, size_t count, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (log_.Matching(text).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Phone 0's switch waits behind a write that its modem never completes;
// phone 1 is pulled out meanwhile; a call on phone 2 must not wait for
// phone 0.
TEST_F(SessionConcurrencyTest, SlowSwitchOnOnePhoneStallsNoCallOnAnother) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  size_t expected = 0;
  for (const char* port : {"0.1", "0.3", "0.4"}) {  // devices 0, 1, 2
    ASSERT_EQ(plx_lab_plug(port, "P1", 2, port), PLX_LAB_OK);
    expected += 2;
    ASSERT_EQ(HostMessages(expected).size(), expected);
  }
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, "0.1", kModemInterface, 0), PLX_LAB_OK);

  std::atomic<bool> writeDone{false};
  std::jthread writer([&] {
    uint8_t bytes[] = {'A', 'T', '\r'};
    InterfaceIORequest write = {0, {}, bytes, sizeof bytes, 1000, kModemType};
    Call(OP_WRITE_INTERFACE, &write);
    writeDone = true;
  });
  // Nudges only: they let each step reach its wait before the next starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::jthread switcher([&] {
    SwitchRequest request = {0, {}, 5};
    Call(OP_SWITCH, &request);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::jthread puller([] { plx_lab_unplug("0.3"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto call = std::async(std::launch::async, [&] {
    DeviceRequest request = {2};
    DeviceStrings strings = {};
    const uint32_t result = Call(OP_GET_DEVICE_STRINGS, &request, &strings);
    return std::make_pair(result, writeDone.load());
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [result, writeDoneFirst] = call.get();
  EXPECT_EQ(result, PLX_RESULT_OK);
  EXPECT_FALSE(writeDoneFirst) << "the call on phone 2 waited for phone 0's write";
  EXPECT_FALSE(writeDone);

  EXPECT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);  // ends the write; the threads are joined
}

// The ADB rules lower-case the product text while host calls read it: the
// lower-case text must win every time.
TEST_F(SessionConcurrencyTest, AdbProductTextStaysLowerCaseUnderHostReads) {
  const std::string model = R"({ "name": "A", "vendorId": "f1a0", "product": "Mixed Case Phone",
      "modes": [ { "mode": 1, "productId": "6600", "interfaces": [
        { "number": 0, "class": "ff", "driver": "generic", "classes": ["adb"] } ] } ] })";
  LoadLab(TwoModeLab(model));
  StartLibrary();
  std::jthread reader([&](std::stop_token stop) {
    DeviceRequest request = {0};
    while (!stop.stop_requested()) {
      // Calls only while the session is there: failed calls log a line each.
      // It lets the other threads in between, as locks need not be fair.
      if (SessionIterator().FindById(0)) {
        DeviceInfo info = {};
        uint32_t capacity = 0xFFFF;
        info.capacity = &capacity;
        Call(OP_GET_DEVICE_INFO, &request, &info);
      }
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 10;
  int mixed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // Each round's arrival and removal reach the callback once the session
    // has handled them.
    ASSERT_EQ(plx_lab_plug("0.1", "A", 1, nullptr), PLX_LAB_OK);
    ASSERT_EQ(Callbacks(2 * round - 1, 10000).size(), 2u * round - 1);
    DeviceRequest request = {0};
    DeviceStrings strings = {};
    ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
    mixed += std::string(strings.productText) != "mixed case phone";
    ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
    ASSERT_EQ(Callbacks(2 * round, 10000).size(), 2u * round);
  }
  EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace plx::test
