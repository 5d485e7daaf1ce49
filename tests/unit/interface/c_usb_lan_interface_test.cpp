#include "interface/c_usb_lan_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "discovery/interface_classes.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kEchoType = 3;     // port 11006
constexpr uint32_t kSilentType = 21;  // port 11008
constexpr uint32_t kOfferedOnly = 2;  // port 11000: in the table, never connected here
constexpr uint32_t kNoSuchType = 5;

// One RNDIS phone whose table offers types 2, 3 and 21.
constexpr char kLanLab[] = R"({ "controllers": [ { "ports": 2 } ], "models": [
    { "name": "LAN", "vendorId": "f1a0", "product": "Lan Phone", "modes": [
      { "mode": 3, "productId": "7801", "interfaces": [
        { "number": 0, "class": "e0", "subclass": "01", "protocol": "03",
          "text": "Halvex Networking Interface", "driver": "network", "service": "rndis_halvex",
          "classes": ["ndis"],
          "network": { "services": [ { "port": 11000, "answers": "silent" },
                                     { "port": 11006, "answers": "echo" },
                                     { "port": 11008, "answers": "silent" } ] } } ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "LAN" } ] })";

class LanInterfaceUnitTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    ASSERT_EQ(plx_lab_load_text(kLanLab), PLX_LAB_OK);
    object_ = Attached<CUSBLANInterface>(kNdisLanInterfaceClass, "pid_7801");
    // No "usb" thread runs here: the test fires the table's timer as it
    // would, and waits for the worker's read.
    object_->OnDelayTimer(kLanTableEvent, 0);
    ASSERT_TRUE(Eventually([&] { return object_->IsType(kEchoType); }));
  }

  static bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void TearDown() override {
    object_.reset();
    // The phone's services end with it, their threads too.
    plx_lab_load_default();
    LabPhoneTest::TearDown();
  }

  std::shared_ptr<CUSBLANInterface> object_;
};

TEST_F(LanInterfaceUnitTest, TypesComeFromTheTableAndProtocolsFromTheType) {
  std::vector<uint32_t> types;
  EXPECT_TRUE(object_->GetTypes(types));
  EXPECT_EQ(types, (std::vector<uint32_t>{kOfferedOnly, kEchoType, kSilentType}));
  struct Case {
    uint32_t type;
    bool offered;
    uint32_t protocol;
  };
  const Case cases[] = {{2, true, 1}, {3, true, 0}, {21, true, 4}, {1003, false, 0}, {5, false, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(object_->IsType(c.type), c.offered) << c.type;
    EXPECT_EQ(object_->GetProtocolId(c.type), c.protocol) << c.type;
  }
}

TEST_F(LanInterfaceUnitTest, CloseOfOneTypeLeavesTheOthersAndOpenReconnects) {
  ASSERT_TRUE(object_->Open(kEchoType));
  ASSERT_TRUE(object_->Open(kSilentType));
  object_->Close(kSilentType);
  EXPECT_EQ(object_->GetServiceState(kSilentType), kServiceClosed);
  EXPECT_EQ(object_->GetServiceState(kEchoType), kServiceConnected);
  EXPECT_EQ(object_->GetServiceState(kOfferedOnly), kServiceOffered);
  object_->Close(0);
  EXPECT_EQ(object_->GetServiceState(kEchoType), kServiceClosed);
  EXPECT_EQ(object_->GetServiceState(kOfferedOnly), kServiceOffered);
  ASSERT_TRUE(object_->Open(kSilentType));
  EXPECT_EQ(object_->GetServiceState(kSilentType), kServiceConnected);
  EXPECT_EQ(log_.Matching("SOCKET connected! port = (11008)").size(), 2u);
}

TEST_F(LanInterfaceUnitTest, OpenOfATypeNoEntryHasConnectsNothing) {
  log_.Mark();  // after the table's exchange
  EXPECT_FALSE(object_->Open(kNoSuchType));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("SOCKET connected!"), std::string::npos) << line;
  }
  EXPECT_EQ(object_->GetServiceState(kNoSuchType), kServiceNotOffered);
}

TEST_F(LanInterfaceUnitTest, ReadTimeOutKeepsTheConnectionForTheNextTransfer) {
  uint8_t buffer[16] = {};
  uint32_t length = sizeof buffer;
  EXPECT_EQ(object_->ReadData(kEchoType, buffer, &length, 500), kInterfaceReadTimeout);
  EXPECT_EQ(object_->GetServiceState(kEchoType), kServiceConnected);
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  length = sizeof ping;
  ASSERT_EQ(object_->WriteData(kEchoType, ping, &length, 500), kInterfaceOk);
  EXPECT_EQ(length, sizeof ping);
  length = 2;  // less than came: the rest waits for the next read
  ASSERT_EQ(object_->ReadData(kEchoType, buffer, &length, 2000), kInterfaceOk);
  EXPECT_EQ(std::string(buffer, buffer + length), "pi");
  EXPECT_EQ(log_.Matching("SOCKET connected! port = (11006)").size(), 1u);
}

TEST_F(LanInterfaceUnitTest, DeviceAddressIsTheAdaptersDhcpServer) {
  char host[32] = {};
  char device[32] = {};
  ASSERT_EQ(plx_lab_network_addresses("0.1", 0, host, device, sizeof host), PLX_LAB_OK);
  EXPECT_EQ(object_->GetDeviceAddress(), device);
  EXPECT_EQ(object_->GetHostAddress(), host);
  EXPECT_NE(std::string(device), std::string(host));
}

}  // namespace
}  // namespace plx::test
