// The lab's C API over the shared lab.
#include <cstring>

#include "lab_fixture.h"
#include "plx/plx_lab.h"

namespace plx::lab::testing {
namespace {

class PlxLabApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(plx_lab_load_text(kTestLab), PLX_LAB_OK); }
  void TearDown() override { plx_lab_load_default(); }

  static std::string LastError() {
    char buffer[256];
    plx_lab_last_error(buffer, sizeof(buffer));
    return buffer;
  }
};

TEST_F(PlxLabApiTest, LoadingMakesTheLabTheActiveStack) {
  EXPECT_EQ(os::ActiveDevices(), &SharedLab());
}

TEST_F(PlxLabApiTest, RefusedLabKeepsTheMachineAndTellsWhy) {
  ASSERT_EQ(plx_lab_plug("0.3", "H100", 2, nullptr), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_load_text(R"({"plugged":[{"port":"0.9","model":"H100"}]})"),
            PLX_LAB_E_LAB_FILE);
  EXPECT_EQ(LastError(), "/plugged/0/port: no such port");
  char tiny[5];
  EXPECT_EQ(plx_lab_last_error(tiny, sizeof(tiny)), 29u);
  EXPECT_STREQ(tiny, "/plu");
  EXPECT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);  // the phone was still there
  EXPECT_EQ(plx_lab_load_file("/nonexistent.json"), PLX_LAB_E_LAB_FILE);
}

TEST_F(PlxLabApiTest, ResultCodesOfPlugAndSwitch) {
  struct Case {
    const char* port;
    const char* model;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"0.3", "H100", 2, PLX_LAB_OK},          {"0.3", "H100", 2, PLX_LAB_E_PORT_BUSY},
      {"0.2", "H100", 2, PLX_LAB_E_PORT_BUSY}, {"0.2.4", "H100", -1, PLX_LAB_OK},
      {"0.9", "H100", 2, PLX_LAB_E_NO_PORT},   {"x", "H100", 2, PLX_LAB_E_NO_PORT},
      {"0.1", "H900", 2, PLX_LAB_E_NO_MODEL},  {"0.1", "H100", 3, PLX_LAB_E_NO_MODE},
      {nullptr, "H100", 2, PLX_LAB_E_ARGUMENT}};
  for (const auto& c : cases)
    EXPECT_EQ(plx_lab_plug(c.port, c.model, c.mode, nullptr), c.result) << (c.port ? c.port : "");
  EXPECT_EQ(plx_lab_unplug("0.1"), PLX_LAB_E_PORT_EMPTY);
  EXPECT_EQ(plx_lab_switch_mode("0.2.4", 5), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_switch_mode("0.2.4", 9), PLX_LAB_E_NO_MODE);
}

TEST_F(PlxLabApiTest, ReceivedWithTooSmallABufferKeepsTheBytes) {
  ASSERT_EQ(plx_lab_plug("0.3", "H100", 2, nullptr), PLX_LAB_OK);
  auto& lab = SharedLab();
  std::string diag;
  os::DeviceInfoSet set = lab.GetClassDevs(&kComPortClass, nullptr, 0, 0x12);
  os::DeviceInterfaceData data;
  ASSERT_TRUE(lab.EnumDeviceInterfaces(set, kComPortClass, 0, &data));
  uint32_t size = 0;
  lab.GetDeviceInterfaceDetail(set, data, nullptr, 0, &size);
  std::vector<uint8_t> detail(size);
  uint32_t cbSize = os::kInterfaceDetailCbSize;
  std::memcpy(detail.data(), &cbSize, 4);
  ASSERT_TRUE(lab.GetDeviceInterfaceDetail(set, data, detail.data(), size, nullptr));
  lab.DestroyDeviceInfoList(set);
  os::DeviceHandle port =
      lab.OpenDevice(reinterpret_cast<char*>(&detail[4]), 0xC0000000, 3, os::kOpenExisting, 0);
  uint32_t written = 0;
  ASSERT_TRUE(lab.WriteFile(port, "ping", 4, &written, nullptr));
  lab.CloseDevice(port);

  uint8_t buffer[8];
  uint32_t capacity = 2;
  EXPECT_EQ(plx_lab_received("0.3", 1, buffer, &capacity), PLX_LAB_E_BUFFER);
  EXPECT_EQ(capacity, 4u);
  capacity = sizeof(buffer);
  EXPECT_EQ(plx_lab_received("0.3", 1, buffer, &capacity), PLX_LAB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), capacity), "ping");
  EXPECT_EQ(plx_lab_received("0.3", 0, buffer, &capacity), PLX_LAB_OK);  // the modem port
  EXPECT_EQ(plx_lab_received("0.3", 3, buffer, &capacity), PLX_LAB_E_NO_INTERFACE);
}

// The service family names a TCP port; the function's own calls take none.
TEST_F(PlxLabApiTest, PhoneSideCallsTellWhatTheyCannotReach) {
  ASSERT_EQ(plx_lab_plug("0.3", "H100", 2, nullptr), PLX_LAB_OK);
  uint8_t byte = 0;
  uint32_t size = 1;
  for (uint32_t service : {0u, 65536u}) {
    EXPECT_EQ(plx_lab_service_respond("0.3", 1, service, &byte, 1), PLX_LAB_E_ARGUMENT);
    EXPECT_EQ(plx_lab_service_script("0.3", 1, service, nullptr, 0, &byte, 1), PLX_LAB_E_ARGUMENT);
    EXPECT_EQ(plx_lab_service_received("0.3", 1, service, &byte, &size), PLX_LAB_E_ARGUMENT);
    EXPECT_EQ(plx_lab_service_wait_received("0.3", 1, service, 1, 0), PLX_LAB_E_ARGUMENT);
  }
  // The diagnostic port has no TCP services; the vendor interface no side.
  EXPECT_EQ(plx_lab_service_respond("0.3", 1, 11000, &byte, 1), PLX_LAB_E_NO_INTERFACE);
  EXPECT_EQ(plx_lab_respond("0.3", 2, &byte, 1), PLX_LAB_E_NO_INTERFACE);
  EXPECT_EQ(plx_lab_wait_received(nullptr, 1, 1, 0), PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_wait_received("0.3", 1, 1, 10), PLX_LAB_E_TIMEOUT);
  EXPECT_EQ(plx_lab_wait_received("0.3", 1, 0, 0), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_wait_received("0.1", 1, 0, 0), PLX_LAB_E_PORT_EMPTY);
}

TEST_F(PlxLabApiTest, FaultArguments) {
  EXPECT_EQ(plx_lab_set_fault(0, "0.3", 0, 0), PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_SLOW + 1, "0.3", 0, 0), PLX_LAB_E_ARGUMENT);
  // A hub delay outside 0 to the longest one.
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_SLOW, "0", -1, 0), PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_SLOW, "0", PLX_LAB_MAX_HUB_DELAY_MS + 1, 0),
            PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_SLOW, "0", PLX_LAB_MAX_HUB_DELAY_MS, 0),
            PLX_LAB_OK);
  // A reply fault outside the known ones.
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_DIAG_REPLY, "0.3", 0, PLX_LAB_DIAG_ALL + 1),
            PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_DIAG_REPLY, "0.3", 0, PLX_LAB_DIAG_ALL), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IO_ERROR, nullptr, 0, 0), PLX_LAB_E_ARGUMENT);
  EXPECT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_MISSING_STRING, "0.3", 3, 0), PLX_LAB_OK);
  EXPECT_EQ(plx_lab_clear_faults(nullptr), PLX_LAB_OK);
}

TEST_F(PlxLabApiTest, AnotherActiveStackIsLeftAlone) {
  LabDeviceStack other;
  os::SetDevices(&other);
  EXPECT_EQ(plx_lab_plug("0.3", "H100", 2, nullptr), PLX_LAB_E_NOT_ACTIVE);
  EXPECT_EQ(plx_lab_load_default(), PLX_LAB_E_NOT_ACTIVE);
  os::SetDevices(&SharedLab());
}

}  // namespace
}  // namespace plx::lab::testing
