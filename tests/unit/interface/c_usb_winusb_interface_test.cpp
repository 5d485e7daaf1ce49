#include "interface/c_usb_winusb_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "adb_lab.h"
#include "discovery/interface_classes.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/win_usb_binding.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kShortTimeoutMs = 20;
constexpr uint32_t kLongTimeoutMs = 10000;
constexpr char kW1Part[] = "pid_6a03";
constexpr char kW2Part[] = "pid_6a04";

class WinUsbInterfaceTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    ASSERT_EQ(plx_lab_load_text(AdbLab().c_str()), PLX_LAB_OK);
  }
  void TearDown() override {
    plx_lab_set_winusb(1);
    LabPhoneTest::TearDown();
  }

  std::shared_ptr<CUSBWinUSBInterface> AttachedAt(const std::string& part) {
    auto object = std::make_shared<CUSBWinUSBInterface>(kFastbootType);
    AttachTo(*object, FindPath(kAdbInterfaceClass, part), kAdbInterfaceClass);
    return object;
  }

  static uint32_t Send(CInterface& object, const std::string& command) {
    uint32_t size = static_cast<uint32_t>(command.size());
    return object.WriteData(kFastbootType, reinterpret_cast<const uint8_t*>(command.data()), &size,
                            kLongTimeoutMs);
  }

  static uint32_t Receive(CInterface& object, std::string* reply, uint32_t timeoutMs) {
    char buffer[64] = {};
    uint32_t length = sizeof buffer;
    const uint32_t result =
        object.ReadData(kFastbootType, reinterpret_cast<uint8_t*>(buffer), &length, timeoutMs);
    if (result == kInterfaceOk) reply->assign(buffer, length);
    return result;
  }
};

// WinUSB is loaded once for the process; this case needs a process that has
// not loaded it yet (ctest runs each case alone).
TEST_F(WinUsbInterfaceTest, MissingWinUsbIsTriedAgainAtTheNextObject) {
  if (WinUsbBinding::Instance().Loaded())
    GTEST_SKIP() << "winusb.dll was loaded by an earlier case";
  ASSERT_EQ(plx_lab_set_winusb(0), PLX_LAB_OK);
  auto first = AttachedAt(kW1Part);
  EXPECT_TRUE(log_.Contains(
      "winusb.dll cannot be loaded (C:\\Windows\\system32\\winusb.dll) LastError = (126)"))
      << "the load names the system directory's file";
  EXPECT_EQ(Send(*first, "getvar:version"), kInterfaceOpenFailed);
  std::string reply;
  EXPECT_EQ(Receive(*first, &reply, kShortTimeoutMs), kInterfaceOpenFailed);

  ASSERT_EQ(plx_lab_set_winusb(1), PLX_LAB_OK);
  auto second = AttachedAt(kW1Part);
  ASSERT_EQ(Send(*second, "getvar:version"), kInterfaceOk);
  ASSERT_EQ(Receive(*second, &reply, kLongTimeoutMs), kInterfaceOk);
  EXPECT_EQ(reply, "OKAY0.4");
}

// An object made while WinUSB was missing is used on a host thread while
// the next object's construction loads it: the host thread sees the entry
// points whole or not at all. As above, a process that has not loaded it.
TEST_F(WinUsbInterfaceTest, TransfersRunBesideTheLoadOfWinUsb) {
  if (WinUsbBinding::Instance().Loaded())
    GTEST_SKIP() << "winusb.dll was loaded by an earlier case";
  ASSERT_EQ(plx_lab_set_winusb(0), PLX_LAB_OK);
  auto first = AttachedAt(kW1Part);
  std::atomic<bool> loaded{false};
  std::atomic<int> attempts{0};
  std::thread host([&] {
    while (!loaded || attempts < 2) {
      const uint32_t result = Send(*first, "getvar:version");
      EXPECT_TRUE(result == kInterfaceOpenFailed || result == kInterfaceOk) << result;
      ++attempts;
    }
  });
  while (attempts == 0) std::this_thread::yield();
  ASSERT_EQ(plx_lab_set_winusb(1), PLX_LAB_OK);
  auto second = AttachedAt(kW1Part);
  loaded = true;
  host.join();
  EXPECT_EQ(Send(*second, "getvar:version"), kInterfaceOk);
}

TEST_F(WinUsbInterfaceTest, BulkPipesAreFoundByDirectionAndInterruptPipesSkipped) {
  ASSERT_EQ(plx_lab_plug(kSecondWinUsbPort, "W2", -1, nullptr), PLX_LAB_OK);
  struct Case {
    const char* part;
    uint8_t in;
    uint8_t out;
  };
  constexpr Case kCases[] = {{kW1Part, 0x81, 0x02}, {kW2Part, 0x85, 0x04}};
  for (const Case& c : kCases) {
    auto object = AttachedAt(c.part);
    EXPECT_EQ(object->InPipeId(), 0) << "nothing is found before the first open";
    ASSERT_TRUE(object->Open(kFastbootType)) << c.part;
    EXPECT_EQ(object->InPipeId(), c.in) << c.part;
    EXPECT_EQ(object->OutPipeId(), c.out) << c.part;
    object->Close(0);
    EXPECT_EQ(object->InPipeId(), 0) << c.part;
    EXPECT_EQ(object->OutPipeId(), 0) << c.part;
  }
}

TEST_F(WinUsbInterfaceTest, GetvarIsAnsweredOkayOrFail) {
  auto fastboot = AttachedAt(kW1Part);
  struct Case {
    const char* command;
    const char* reply;
  };
  constexpr Case kCases[] = {{"getvar:product", "OKAYFastboot Mode"},
                             {"getvar:serialno", "OKAYW1SERIAL"},
                             {"getvar:unlocked", "FAILunknown variable"}};
  for (const Case& c : kCases) {
    ASSERT_EQ(Send(*fastboot, c.command), kInterfaceOk);
    std::string reply;
    ASSERT_EQ(Receive(*fastboot, &reply, kLongTimeoutMs), kInterfaceOk);
    EXPECT_EQ(reply, c.reply);
  }
}

// Each read sets its own time-out: a short one that ran out does not cut the
// next read short, which waits for the answer of a later write.
TEST_F(WinUsbInterfaceTest, TimeOutAppliesToItsOwnTransferOnly) {
  auto fastboot = AttachedAt(kW1Part);
  char buffer[64] = {};
  uint32_t length = sizeof buffer;
  ASSERT_EQ(fastboot->ReadData(kFastbootType, reinterpret_cast<uint8_t*>(buffer), &length,
                               kShortTimeoutMs),
            kInterfaceReadTimeout);
  EXPECT_EQ(length, sizeof buffer) << "a timed-out read leaves the length";

  std::string reply;
  uint32_t result = kInterfaceReadFailed;
  std::thread reader([&] { result = Receive(*fastboot, &reply, kLongTimeoutMs); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kShortTimeoutMs));
  EXPECT_EQ(Send(*fastboot, "getvar:version"), kInterfaceOk) << "a write runs beside a read";
  reader.join();
  EXPECT_EQ(result, kInterfaceOk);
  EXPECT_EQ(reply, "OKAY0.4");
}

TEST_F(WinUsbInterfaceTest, CloseOfAnObjectNeverOpenedChangesNothing) {
  auto fastboot = AttachedAt(kW1Part);
  fastboot->Close(0);
  fastboot->Close(0);
  uint32_t files = 1;
  ASSERT_EQ(plx_lab_open_files(kWinUsbPort, -1, &files), PLX_LAB_OK);
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(fastboot->Open(kFastbootType));
}

// Close from another thread while a read waits: the read keeps the binding
// it runs on and ends on its own terms, its time-out here; the binding and
// the file go once it has ended.
TEST_F(WinUsbInterfaceTest, CloseDuringAReadLeavesTheReadItsBinding) {
  auto fastboot = AttachedAt(kW1Part);
  ASSERT_TRUE(fastboot->Open(kFastbootType));
  constexpr uint32_t kReadTimeoutMs = 500;
  uint32_t result = kInterfaceOk;
  std::thread reader([&] {
    std::string reply;
    result = Receive(*fastboot, &reply, kReadTimeoutMs);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kReadTimeoutMs / 5));  // into the wait
  fastboot->Close(0);
  EXPECT_EQ(fastboot->InPipeId(), 0) << "closed for everyone else";
  reader.join();
  EXPECT_EQ(result, kInterfaceReadTimeout);
  uint32_t files = 1;
  ASSERT_EQ(plx_lab_open_files(kWinUsbPort, -1, &files), PLX_LAB_OK);
  EXPECT_EQ(files, 0u);
}

TEST_F(WinUsbInterfaceTest, PhonePulledDuringAReadEndsItWithAFailure) {
  auto fastboot = AttachedAt(kW1Part);
  ASSERT_TRUE(fastboot->Open(kFastbootType));
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, kWinUsbPort, -1, 0), PLX_LAB_OK);
  std::string reply;
  EXPECT_EQ(Receive(*fastboot, &reply, 0), kInterfaceReadFailed);
  EXPECT_EQ(Send(*fastboot, "getvar:version"), kInterfaceWriteFailed);
}

// A device the ADB driver serves is no WinUSB device: the binding refuses it.
TEST_F(WinUsbInterfaceTest, DeviceOfTheAdbDriverCannotBeOpened) {
  auto object = std::make_shared<CUSBWinUSBInterface>(kFastbootType);
  AttachTo(*object, FindPath(kAdbInterfaceClass, "pid_6a02"), kAdbInterfaceClass);
  EXPECT_FALSE(object->Open(kFastbootType));
  EXPECT_EQ(Send(*object, "getvar:version"), kInterfaceOpenFailed);
  uint32_t files = 1;
  ASSERT_EQ(plx_lab_open_files(kAdbFastbootPort, -1, &files), PLX_LAB_OK);
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace plx::test
