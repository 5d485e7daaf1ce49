#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lab_test_fixture.h"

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

}  // namespace
}  // namespace plx::test
