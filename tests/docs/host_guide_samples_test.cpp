// The host guide's samples, run as a host would run them, on the demo
// station of the lab: what a host developer copies must do what the guide
// says, not only compile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plx/plx_core.h"
#include "plx/plx_lab.h"

using Call = uint32_t(PLX_CDECL*)(int32_t, void*, void*);

// The samples, as the guide defines them.
Call LoadEntry(const char* path);
uint32_t StartLibrary(Call call, uintptr_t window);
void StopLibrary(Call call);
void ShowDevice(Call call, uint16_t id);
uint32_t ReadBytes(Call call, uint16_t id, uint32_t type, uint8_t* buffer, uint32_t* size);
uint32_t RunCommand(Call call, uint16_t id, const char* name, uint8_t (&reply)[5000],
                    uint32_t& replyLength);
uint32_t SwitchMode(Call call, uint16_t id, uint32_t mode);
uint32_t WriteBytes(Call call, uint16_t id, uint32_t type, uint8_t* bytes, uint32_t size,
                    uint32_t* written);
uint32_t NetworkTypes(Call call, uint16_t id, InterfaceTypeList& list);
void WaitForPhones(Call call);
void WhereIs(Call call, uint16_t id);
std::vector<HubEntry> Hubs(Call call);
bool StartupTold(Call call);
bool PlugAndPull();
extern "C" uint32_t StartFromC(Call call, uintptr_t window, ClientCallback callback);
extern "C" void StopFromC(Call call);

namespace {

namespace fs = std::filesystem;

// The library the test links lies in a directory of its own, with the
// demo station's settings and command databases beside it.
const fs::path kLibraryDir = GUIDE_LIBRARY_DIR;
const fs::path kSourceDir = PLX_SOURCE_DIR;

class HostGuideSamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::copy_file(kSourceDir / "examples/station.ini", kLibraryDir / "plx_core.ini",
                  fs::copy_options::overwrite_existing);
    fs::copy(kSourceDir / "examples/commands", kLibraryDir / "commands",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  void SetUp() override {
    call_ = LoadEntry((kLibraryDir / "libplx_core.so").c_str());
    ASSERT_NE(call_, nullptr);
    // The lab sample names its file from the checkout's top.
    ASSERT_EQ(chdir(kSourceDir.c_str()), 0);
    ASSERT_TRUE(PlugAndPull());
  }
  void TearDown() override {
    StopLibrary(call_);
    plx_lab_load_default();
  }

  void Start() {
    window_ = PLX_CreateHostWindow();
    ASSERT_EQ(StartLibrary(call_, window_), PLX_RESULT_OK);
    for (int i = 0; i < 1000 && !StartupTold(call_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(StartupTold(call_));
  }

  // The device ID of the phone whose PID text is `pid`.
  uint16_t IdOf(const char* pid) {
    DeviceList list = {};
    call_(OPX_GET_DEVICES, nullptr, &list);
    for (uint32_t i = 0; i < list.count; ++i) {
      DeviceRequest request = {list.deviceIds[i]};
      DeviceStrings strings = {};
      if (call_(OP_GET_DEVICE_STRINGS, &request, &strings) == PLX_RESULT_OK &&
          std::strcmp(strings.pidText, pid) == 0) {
        return list.deviceIds[i];
      }
    }
    return PLX_NO_DEVICE_ID;
  }

  Call call_ = nullptr;
  uintptr_t window_ = 0;
};

constexpr char kDiagPhone[] = "pid_6210";
constexpr char kNetworkPhone[] = "pid_6230";
constexpr char kDiskPhone[] = "pid_6240";

TEST_F(HostGuideSamplesTest, StartShowAndLocateAPhone) {
  ::testing::internal::CaptureStdout();
  Start();
  const uint16_t diag = IdOf(kDiagPhone);
  ASSERT_NE(diag, PLX_NO_DEVICE_ID);
  ShowDevice(call_, diag);
  WhereIs(call_, diag);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("pid_6210 serial "), std::string::npos) << out;
  EXPECT_NE(out.find("is on 0.1.1 (hub 0.1, port 1)"), std::string::npos) << out;
  // The callback sample was registered by the start sample.
  EXPECT_NE(out.find("+ device " + std::to_string(diag) + " "), std::string::npos) << out;

  const std::vector<HubEntry> hubs = Hubs(call_);
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_STREQ(hubs[0].tid, "0");
  EXPECT_STREQ(hubs[1].parentTid, "0");
}

TEST_F(HostGuideSamplesTest, ReadWriteAndRunACommand) {
  Start();
  const uint16_t diag = IdOf(kDiagPhone);
  uint8_t reply[5000];
  uint32_t replyLength = 0;
  EXPECT_EQ(RunCommand(call_, diag, "Version", reply, replyLength), PLX_RESULT_OK);
  EXPECT_GT(replyLength, 0u);

  // The modem takes an AT command; its answer is there to read.
  uint8_t at[] = {'A', 'T', '\r'};
  uint32_t written = 0;
  EXPECT_EQ(WriteBytes(call_, diag, PLX_TYPE_MODEM, at, sizeof at, &written), PLX_RESULT_OK);
  EXPECT_EQ(written, sizeof at);
  uint8_t buffer[4096];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(ReadBytes(call_, diag, PLX_TYPE_MODEM, buffer, &size), PLX_RESULT_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), size).find("OK"), std::string::npos);
  // Nothing more comes: a serial port's read that times out gives 0 bytes.
  size = sizeof buffer;
  EXPECT_EQ(ReadBytes(call_, diag, PLX_TYPE_MODEM, buffer, &size), PLX_RESULT_OK);
  EXPECT_EQ(size, 0u);

  // A failed read or write gives no bytes, whatever the capacity was.
  size = sizeof buffer;
  EXPECT_EQ(ReadBytes(call_, 777, PLX_TYPE_MODEM, buffer, &size), PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(WriteBytes(call_, 777, PLX_TYPE_MODEM, at, sizeof at, &written), PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(written, 0u);
}

TEST_F(HostGuideSamplesTest, NetworkTypesAndASwitch) {
  Start();
  InterfaceTypeList list = {};
  EXPECT_EQ(NetworkTypes(call_, IdOf(kNetworkPhone), list), PLX_RESULT_OK);
  EXPECT_GT(list.count, 0u);
  const uint16_t disk = IdOf(kDiskPhone);
  ASSERT_NE(disk, PLX_NO_DEVICE_ID);
  EXPECT_EQ(SwitchMode(call_, disk, 2), PLX_RESULT_OK);
  EXPECT_EQ(plx_lab_wait_idle(10000), PLX_LAB_OK);
}

TEST_F(HostGuideSamplesTest, StartAndStopFromC) {
  window_ = PLX_CreateHostWindow();
  ASSERT_EQ(StartFromC(call_, window_, nullptr), PLX_RESULT_OK);
  for (int i = 0; i < 1000 && !StartupTold(call_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(IdOf(kDiagPhone), PLX_NO_DEVICE_ID);
  StopFromC(call_);
  EXPECT_EQ(IdOf(kDiagPhone), PLX_NO_DEVICE_ID) << "stopped: no phone";
}

TEST_F(HostGuideSamplesTest, WaitForPhonesHearsThePhonesPresent) {
  ::testing::internal::CaptureStdout();
  WaitForPhones(call_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("device 0: type "), std::string::npos) << out;
  EXPECT_NE(out.find("type 21\n"), std::string::npos) << "the diagnostic port: " << out;
}

}  // namespace
