// One opening of a WinUSB device: its pipes are those of the interface's
// current alternate setting, found by the setting's place in WinUSB's list,
// and two transfers of one pipe each run with their own time-out.
#include "interface/win_usb_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "adb_lab.h"
#include "discovery/interface_classes.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/c_usb_winusb_interface.h"
#include "interface/win_usb_binding.h"
#include "lab/lab_file_parser.h"
#include "lab/stack/lab_device_stack.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

constexpr char kW1Part[] = "pid_6a03";
constexpr char kW3Part[] = "pid_6a05";
constexpr char kW3Port[] = "0.4";
constexpr uint32_t kShortTimeoutMs = 20;
constexpr uint32_t kNoTimeout = 0;  // PIPE_TRANSFER_TIMEOUT 0: the transfer waits for ever
constexpr auto kEndDeadline = std::chrono::seconds(30);
// How long the first reader, between its policy and its read, gives a
// second reader to set the pipe's policy: long enough for a free one.
constexpr auto kRaceWindow = std::chrono::seconds(2);

// W3: a boot loader whose interface lists one alternate setting, numbered 1,
// and answers GET_INTERFACE with 1: the setting's index (0) is not its number.
constexpr char kW3Model[] = R"(,
  { "name": "W3", "vendorId": "f1a0", "product": "Fastboot Mode", "serial": "W3SERIAL",
    "modes": [ { "mode": 1, "productId": "6a05",
      "configDescriptor": "09 02 20 00 01 01 00 80 32  09 04 00 01 02 ff 42 03 00  07 05 81 02 00 02 00  07 05 02 02 00 02 00",
      "interfaces": [
      { "number": 0, "class": "ff", "subclass": "42", "protocol": "03",
        "driver": "winusb", "firmware": "fastboot", "classes": ["adb"],
        "endpoints": [ { "address": "81" }, { "address": "02" } ] } ] } ] })";

std::string LabWithW3() {
  return std::string(R"({ "models": [ )") + kAdbModels + kW3Model +
         R"( ], "plugged": [ { "port": "0.3", "model": "W1" }, { "port": "0.4", "model": "W3" } ] })";
}

// The lab, with a look at every time-out policy set, after the lab's lock
// is released.
class PolicyWatchLab : public lab::LabDeviceStack {
 public:
  std::function<void(uint32_t ms)> onTimeout;

  bool WinUsbSetPipePolicy(os::WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                           uint32_t length, const void* value) override {
    const bool set = LabDeviceStack::WinUsbSetPipePolicy(handle, pipeId, policy, length, value);
    uint32_t ms = 0;
    if (set && policy == os::kPipeTransferTimeout && length == sizeof ms && onTimeout) {
      std::memcpy(&ms, value, sizeof ms);
      onTimeout(ms);
    }
    return set;
  }
};

// Makes `stack` the active device stack for the scope.
class ActiveStack {
 public:
  explicit ActiveStack(os::DeviceStack& stack) : before_(os::ActiveDevices()) {
    os::SetDevices(&stack);
  }
  ~ActiveStack() { os::SetDevices(before_); }
  ActiveStack(const ActiveStack&) = delete;
  ActiveStack& operator=(const ActiveStack&) = delete;

 private:
  os::DeviceStack* before_;
};

class WinUsbChannelTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    std::string error;
    const auto spec = lab::LabFileParser::ParseText(LabWithW3(), &error);
    ASSERT_TRUE(spec) << error;
    lab_.Load(*spec);
    active_ = std::make_unique<ActiveStack>(lab_);
    ASSERT_TRUE(WinUsbBinding::Instance().Load());
  }
  void TearDown() override {
    lab_.onTimeout = nullptr;
    active_.reset();
    LabPhoneTest::TearDown();
  }

  static uint32_t Receive(CInterface& object, std::string* reply, uint32_t timeoutMs) {
    char buffer[64] = {};
    uint32_t length = sizeof buffer;
    const uint32_t result =
        object.ReadData(kFastbootType, reinterpret_cast<uint8_t*>(buffer), &length, timeoutMs);
    if (result == kInterfaceOk) reply->assign(buffer, length);
    return result;
  }

  static uint32_t Send(CInterface& object, const std::string& command) {
    uint32_t size = static_cast<uint32_t>(command.size());
    return object.WriteData(kFastbootType, reinterpret_cast<const uint8_t*>(command.data()), &size,
                            kShortTimeoutMs * 100);
  }

  PolicyWatchLab lab_;
  std::unique_ptr<ActiveStack> active_;
};

TEST_F(WinUsbChannelTest, AlternateSettingNumberIsNotPassedAsItsIndex) {
  const std::shared_ptr<WinUsbChannel> channel =
      WinUsbChannel::Open(FindPath(kAdbInterfaceClass, kW3Part));
  ASSERT_NE(channel, nullptr) << "the setting numbered 1 is WinUSB's setting 0";
  EXPECT_EQ(channel->InPipeId(), 0x81);
  EXPECT_EQ(channel->OutPipeId(), 0x02);
}

// The first read of the pipe has set its short time-out and not yet started
// when a second read of the pipe, which waits for ever, comes: the second
// waits its turn, so the first still runs out and the second gets the reply.
TEST_F(WinUsbChannelTest, SecondReadOfAPipeDoesNotLendTheFirstItsTimeOut) {
  auto fastboot = std::make_shared<CUSBWinUSBInterface>(kFastbootType);
  AttachTo(*fastboot, FindPath(kAdbInterfaceClass, kW1Part), kAdbInterfaceClass);
  ASSERT_TRUE(fastboot->Open(kFastbootType));
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> policies;
  lab_.onTimeout = [&](uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock);
    policies.push_back(ms);
    changed.notify_all();
    if (ms == kShortTimeoutMs) {
      changed.wait_for(hold, kRaceWindow, [&] { return policies.size() > 1; });
    }
  };
  std::string firstReply;
  std::string secondReply;
  auto first = std::async(std::launch::async,
                          [&] { return Receive(*fastboot, &firstReply, kShortTimeoutMs); });
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, kEndDeadline, [&] { return !policies.empty(); }));
  }
  auto second =
      std::async(std::launch::async, [&] { return Receive(*fastboot, &secondReply, kNoTimeout); });
  const bool firstEnded = first.wait_for(kEndDeadline) == std::future_status::ready;
  EXPECT_TRUE(firstEnded) << "the first read ran with the second's time-out";
  EXPECT_EQ(Send(*fastboot, "getvar:version"), kInterfaceOk);
  if (!firstEnded) {
    EXPECT_EQ(Send(*fastboot, "getvar:version"), kInterfaceOk);  // lets both go
  }
  EXPECT_EQ(first.get(), kInterfaceReadTimeout);
  EXPECT_EQ(second.get(), kInterfaceOk);
  EXPECT_EQ(secondReply, "OKAY0.4");
}

}  // namespace
}  // namespace plx::test
