#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "discovery/usb_utility.h"
#include "lab_test_fixture.h"
#include "os/device_stack.h"

namespace plx::test {
namespace {

// A one-function phone, vendor f1a0, with its modem as the serial port.
constexpr char kModel[] = R"("models": [ { "name": "S1", "vendorId": "f1a0", "product": "S1 Phone",
    "serial": "S1-DEFAULT", "modes": [ { "mode": 1, "productId": "6300", "interfaces": [
      { "number": 0, "class": "02", "text": "Modem", "driver": "serial", "service": "usbser",
        "classes": ["modem"], "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] } ])";

std::string WithModel(std::string lab) {
  const size_t open = lab.find('{');
  return lab.insert(open + 1, std::string(kModel) + ",");
}

class DeviceIdModesTest : public LabTest {
 protected:
  void UseMode(int mode) {
    WriteSettings("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6300=3\n[DEVICEID]\nMode=" +
                  std::to_string(mode) + "\n");
  }

  // The device ID the next arrival message carries.
  uint16_t NextArrivalId() {
    const size_t seen = seen_;
    const auto messages = HostMessages(seen + 1);
    for (size_t i = seen; i < messages.size(); ++i) {
      seen_ = i + 1;
      if (messages[i].message == arrival_) return messages[i].deviceId;
    }
    return PLX_NO_DEVICE_ID;
  }

  size_t seen_ = 0;
};

TEST_F(DeviceIdModesTest, SerialModeGivesIdsByFirstAppearanceOfTheSerial) {
  UseMode(30);
  LoadLab(WithModel(ReadExample("default.json")));
  StartLibrary();
  EXPECT_TRUE(log_.Contains("Overloaded Mode = (0x1e)"));
  ASSERT_EQ(plx_lab_plug("0.1", "S1", 1, "A"), PLX_LAB_OK);
  EXPECT_EQ(NextArrivalId(), 0);
  ASSERT_EQ(plx_lab_plug("0.2", "S1", 1, "B"), PLX_LAB_OK);
  EXPECT_EQ(NextArrivalId(), 1);
  ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
  HostMessages(seen_ + 1);
  ++seen_;                                                   // its removal
  ASSERT_EQ(plx_lab_plug("0.4", "S1", 1, "A"), PLX_LAB_OK);  // another port, the same serial
  EXPECT_EQ(NextArrivalId(), 0);
}

TEST_F(DeviceIdModesTest, SmartModeSharesIdsBetweenCompanionControllers) {
  UseMode(21);
  LoadLab(WithModel(ReadExample("companion_controllers.json")));
  StartLibrary();
  EXPECT_TRUE(log_.Contains("Smart allocation - (2.3, 2)"));
  ASSERT_EQ(plx_lab_plug("2.3", "S1", 1, "HS"), PLX_LAB_OK);  // the high-speed controller
  EXPECT_EQ(NextArrivalId(), 2);
  ASSERT_EQ(plx_lab_plug("3.1", "S1", 1, "NEXT"), PLX_LAB_OK);  // the next slot starts at 4
  EXPECT_EQ(NextArrivalId(), 4);
  ASSERT_EQ(plx_lab_plug("2.4.1", "S1", 1, "HUB"), PLX_LAB_OK);  // behind a hub: learned
  EXPECT_EQ(NextArrivalId(), 6);
}

TEST_F(DeviceIdModesTest, FirstFreeModeKeepsTheIdOfALiveSessionOnItsPort) {
  UseMode(32);
  LoadLab(WithModel(ReadExample("default.json")));
  StartLibrary();
  ASSERT_EQ(plx_lab_plug("0.1", "S1", 1, "A"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.2", "S1", 1, "B"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.3", "S1", 1, "C"), PLX_LAB_OK);
  EXPECT_EQ(NextArrivalId(), 0);
  EXPECT_EQ(NextArrivalId(), 1);
  EXPECT_EQ(NextArrivalId(), 2);
  ASSERT_EQ(plx_lab_unplug("0.2"), PLX_LAB_OK);
  HostMessages(seen_ + 1);
  ++seen_;
  ASSERT_EQ(plx_lab_plug("0.4", "S1", 1, "D"), PLX_LAB_OK);
  EXPECT_EQ(NextArrivalId(), 1);  // the lowest free
}

// The lower-case instance ID of the host controller of the first root hub.
std::string FirstControllerId() {
  std::string hubId;
  UsbUtility::GetInstanceId(UsbUtility::EnumerateInterfaces(os::kUsbHubInterfaceClass).at(0),
                            hubId);
  os::DevInst hub = 0, controller = 0;
  os::Devices().LocateDevNode(&hub, hubId.c_str(), 0);
  os::Devices().GetParentNode(&controller, hub, 0);
  char id[513] = {};
  os::Devices().GetDeviceId(controller, id, 512, 0);
  std::string text = id;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Two ports given one ID in the shared file gave two live phones that ID,
// and the host reached only one of them. Both ports are now served as ports
// the file does not name: root ports get no ID.
TEST_F(DeviceIdModesTest, ConfiguredModeServesNoPhoneAnIdGivenToTwoPorts) {
  namespace fs = std::filesystem;
  const fs::path programFiles = fs::path(TestDirectory()) / "ProgramFilesOfTwoPorts";
  fs::remove_all(programFiles);
  std::string lab = WithModel(ReadExample("default.json"));
  const std::string defaultFolder = "C:\\\\Program Files";
  std::string folder;  // as a JSON string: Windows paths have backslashes
  for (char c : programFiles.string())
    folder += c == '\\' ? std::string("\\\\") : std::string(1, c);
  lab.replace(lab.find(defaultFolder), defaultFolder.size(), folder);
  LoadLab(lab);
  const fs::path dir = programFiles / "Common Files" / "Halvex Shared" / "QTRSDK";
  fs::create_directories(dir);
  std::ofstream(dir / "USBConnectivityConfig.ini")
      << "[HISTORY]\nwhen=2024-05-01\n[ROOT_TID]\n"
      << FirstControllerId() << "=0\n[BENCH]\n0.1=5,left\n0.2=5,right\n0.3=7,\n";
  UseMode(2);
  StartLibrary();
  EXPECT_TRUE(log_.Contains(
      "Configured device ID refused: port (0.1), value (5) is given to another port"));
  ASSERT_EQ(plx_lab_plug("0.1", "S1", 1, "A"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.2", "S1", 1, "B"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.3", "S1", 1, "C"), PLX_LAB_OK);
  EXPECT_EQ(NextArrivalId(), 7);
  EXPECT_EQ(log_.Matching("Allocated DeviceID = (65535), TID = (0.1)").size(), 1u);
  EXPECT_EQ(log_.Matching("Allocated DeviceID = (65535), TID = (0.2)").size(), 1u);
  EXPECT_EQ(HostMessages(seen_ + 1, 0).size(), seen_);
}

}  // namespace
}  // namespace plx::test
