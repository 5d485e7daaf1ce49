// The hub I/O controls, byte for byte, against the test machine.
#include <cstring>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kPhonePort = 3;

class HubDriverTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
    hub = Open(RootHubPath(), os::kFileFlagOverlapped);
    ASSERT_NE(hub, nullptr);
  }
  void TearDown() override { lab.CloseDevice(hub); }

  // One buffer in and out, as the library sends hub requests.
  bool Request(uint32_t code, std::vector<uint8_t>& buffer, uint32_t* returned) {
    return lab.IoControl(hub, code, buffer.data(), static_cast<uint32_t>(buffer.size()),
                         buffer.data(), static_cast<uint32_t>(buffer.size()), returned, nullptr);
  }

  std::vector<uint8_t> ForPort(uint32_t port, size_t size) {
    std::vector<uint8_t> buffer(size, 0);
    PutLe32(buffer.data(), port);
    return buffer;
  }

  std::vector<uint8_t> DescriptorRequest(uint16_t value, uint16_t index, uint16_t length,
                                         size_t size) {
    auto buffer = ForPort(kPhonePort, size);
    PutLe16(&buffer[6], value);
    PutLe16(&buffer[8], index);
    PutLe16(&buffer[10], length);
    return buffer;
  }

  os::DeviceHandle hub = nullptr;
};

TEST_F(HubDriverTest, NodeInformationGivesThePortCountAtOffsetSix) {
  std::vector<uint8_t> info(76, 0xAA);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetNodeInformation, info, &returned));
  EXPECT_EQ(returned, 76u);
  EXPECT_EQ(GetLe32(&info[0]), 0u);  // UsbHub
  EXPECT_EQ(info[5], 0x29);          // hub descriptor type
  EXPECT_EQ(info[6], 4);
}

TEST_F(HubDriverTest, ShortBuffersAreRefusedWithInsufficientBuffer) {
  struct Case {
    uint32_t code;
    size_t size;
  };
  const Case cases[] = {{os::kIoctlUsbGetNodeInformation, 75},
                        {os::kIoctlUsbGetNodeConnectionInformation, 34},
                        {os::kIoctlUsbGetNodeConnectionInformationEx, 34},
                        {os::kIoctlUsbGetNodeConnectionDriverkeyName, 9},
                        {os::kIoctlUsbGetDescriptorFromNodeConnection, 11}};
  for (const auto& c : cases) {
    auto buffer = ForPort(kPhonePort, c.size);
    uint32_t returned = 7;
    EXPECT_FALSE(Request(c.code, buffer, &returned)) << std::hex << c.code;
    EXPECT_EQ(os::LastError(), os::kErrorInsufficientBuffer) << std::hex << c.code;
    EXPECT_EQ(returned, 0u);
  }
}

TEST_F(HubDriverTest, ConnectionStatusAtOffset31PerPort) {
  struct Case {
    uint32_t port;
    uint32_t status;
    uint8_t isHub;
  };
  const Case cases[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 0}, {4, 0, 0}};
  for (const auto& c : cases) {
    auto info = ForPort(c.port, 35);
    uint32_t returned = 0;
    ASSERT_TRUE(Request(os::kIoctlUsbGetNodeConnectionInformation, info, &returned));
    EXPECT_EQ(returned, 35u);
    EXPECT_EQ(GetLe32(&info[31]), c.status) << c.port;
    EXPECT_EQ(info[24], c.isHub) << c.port;
  }
}

TEST_F(HubDriverTest, ConnectionIndexOutsideThePortsIsInvalid) {
  for (uint32_t port : {0u, 5u}) {
    auto info = ForPort(port, 35);
    uint32_t returned = 0;
    EXPECT_FALSE(Request(os::kIoctlUsbGetNodeConnectionInformation, info, &returned));
    EXPECT_EQ(os::LastError(), os::kErrorInvalidParameter);
  }
}

TEST_F(HubDriverTest, ExtendedInformationCarriesTheDeviceDescriptor) {
  auto info = ForPort(kPhonePort, 35);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetNodeConnectionInformationEx, info, &returned));
  const uint8_t* descriptor = &info[4];
  EXPECT_EQ(descriptor[0], 18);
  EXPECT_EQ(descriptor[1], 1);
  EXPECT_EQ(GetLe16(&descriptor[8]), 0xF1A0);   // idVendor
  EXPECT_EQ(GetLe16(&descriptor[10]), 0x61FE);  // idProduct
  EXPECT_EQ(descriptor[16], 3);                 // iSerialNumber
  EXPECT_EQ(info[23], 2);                       // high speed
  EXPECT_EQ(GetLe32(&info[31]), 1u);
}

TEST_F(HubDriverTest, DriverKeyNameInTwoStepsMatchesTheDeviceNode) {
  auto probe = ForPort(kPhonePort, 10);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, probe, &returned));
  EXPECT_EQ(returned, 10u);
  uint32_t actual = GetLe32(&probe[4]);
  ASSERT_GT(actual, 10u);
  EXPECT_EQ(GetLe16(&probe[8]), 0);

  auto full = ForPort(kPhonePort, actual + 10);
  ASSERT_TRUE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, full, &returned));
  EXPECT_EQ(returned, actual);
  std::string name;
  for (size_t i = 8; GetLe16(&full[i]) != 0; i += 2) name.push_back(static_cast<char>(full[i]));

  // The same key as the phone's node gives through the configuration manager.
  os::DevInst node = 0;
  ASSERT_EQ(lab.LocateDevNode(&node, "USB\\VID_F1A0&PID_61FE\\SN0001", 0), os::kCrSuccess);
  char key[128] = {};
  uint32_t length = sizeof(key);
  ASSERT_EQ(lab.GetNodeRegistryProperty(node, os::kCmDrpDriver, nullptr, key, &length, 0),
            os::kCrSuccess);
  EXPECT_EQ(name, key);
  EXPECT_EQ(actual, 8 + 2 * (name.size() + 1));
}

TEST_F(HubDriverTest, DriverKeyOfAnEmptyPortFails) {
  auto probe = ForPort(1, 10);
  uint32_t returned = 0;
  EXPECT_FALSE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, probe, &returned));
}

TEST_F(HubDriverTest, ConfigurationHeaderThenWhole) {
  auto header = DescriptorRequest(0x0200, 0, 9, 21);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, header, &returned));
  EXPECT_EQ(returned, 21u);
  EXPECT_EQ(GetLe32(&header[0]), kPhonePort);  // the request header comes back
  EXPECT_EQ(header[12], 9);
  EXPECT_EQ(header[13], 2);
  uint16_t total = GetLe16(&header[14]);
  EXPECT_EQ(header[16], 4);  // bNumInterfaces
  // 9 + 4 interfaces * 9 + 6 endpoints * 7
  EXPECT_EQ(total, 9 + 4 * 9 + 6 * 7);

  auto whole = DescriptorRequest(0x0200, 0, total, total + 12u);
  ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, whole, &returned));
  EXPECT_EQ(returned, total + 12u);
  EXPECT_EQ(whole[12 + 9], 9);  // first interface descriptor
  EXPECT_EQ(whole[12 + 9 + 1], 4);
  EXPECT_EQ(whole[12 + 9 + 5], 2);  // bInterfaceClass of interface 0
}

TEST_F(HubDriverTest, ReturnedCountIsTheHeaderPlusWhatFits) {
  struct Case {
    uint16_t wLength;
    size_t buffer;
    uint32_t returned;
  };
  const Case cases[] = {{9, 21, 21}, {255, 30, 30}, {4, 200, 16}, {0, 100, 12}};
  for (const auto& c : cases) {
    auto request = DescriptorRequest(0x0200, 0, c.wLength, c.buffer);
    uint32_t returned = 0;
    ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request, &returned));
    EXPECT_EQ(returned, c.returned) << c.wLength << " " << c.buffer;
  }
}

TEST_F(HubDriverTest, StringDescriptorsAreUtf16InEnglish) {
  struct Case {
    uint8_t index;
    std::string text;
  };
  const Case cases[] = {
      {1, "Halvex"}, {2, "H100 Phone"}, {3, "SN0001"}, {4, "Halvex Modem"}, {5, "Diag"}};
  for (const auto& c : cases) {
    auto request = DescriptorRequest(0x0300 | c.index, 0x0409, 259, 271);
    uint32_t returned = 0;
    ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request, &returned));
    EXPECT_EQ(request[12], 2 + 2 * c.text.size());
    EXPECT_EQ(request[13], 3);
    EXPECT_EQ(returned, 12 + 2 + 2 * c.text.size());
    std::string text;
    for (size_t i = 14; GetLe16(&request[i]) != 0; i += 2)
      text.push_back(static_cast<char>(request[i]));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(HubDriverTest, LanguageListAndStalls) {
  auto languages = DescriptorRequest(0x0300, 0, 255, 267);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, languages, &returned));
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(GetLe16(&languages[14]), 0x0409);

  for (uint16_t value : {uint16_t{0x0309}, uint16_t{0x0600}, uint16_t{0x0201}}) {
    auto request = DescriptorRequest(value, 0x0409, 255, 267);
    EXPECT_FALSE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, request, &returned));
    EXPECT_EQ(os::LastError(), os::kErrorGenFailure) << std::hex << value;
  }
  auto german = DescriptorRequest(0x0301, 0x0407, 255, 267);
  EXPECT_FALSE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, german, &returned));
}

TEST_F(HubDriverTest, MissingStringFaultStallsOnlyThatString) {
  lab.AddFault({FaultKind::kMissingString, "0.3", 3, 0});
  uint32_t returned = 0;
  auto serial = DescriptorRequest(0x0303, 0x0409, 259, 271);
  EXPECT_FALSE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, serial, &returned));
  auto product = DescriptorRequest(0x0302, 0x0409, 259, 271);
  EXPECT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, product, &returned));
}

TEST_F(HubDriverTest, HubRequestFaultsByPortAndByHub) {
  lab.AddFault({FaultKind::kHubRequest, "0.3", os::kIoctlUsbGetNodeConnectionDriverkeyName, 31});
  lab.AddFault({FaultKind::kHubRequest, "0", os::kIoctlUsbGetNodeInformation, 1167});
  uint32_t returned = 0;
  auto key = ForPort(kPhonePort, 10);
  EXPECT_FALSE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, key, &returned));
  EXPECT_EQ(os::LastError(), 31u);
  auto other = ForPort(2, 10);
  EXPECT_TRUE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, other, &returned));
  std::vector<uint8_t> info(76, 0);
  EXPECT_FALSE(Request(os::kIoctlUsbGetNodeInformation, info, &returned));
  EXPECT_EQ(os::LastError(), 1167u);
  lab.ClearFaults("0.3");
  EXPECT_TRUE(Request(os::kIoctlUsbGetNodeConnectionDriverkeyName, key, &returned));
}

TEST_F(HubDriverTest, MalformedRawConfigurationIsAnsweredAsGiven) {
  std::string text = kTestLab;
  std::string marker = "\"productId\": \"6200\",";
  text.insert(text.find(marker) + marker.size(),
              " \"configDescriptor\": \"09 02 40 00 01 01 00 80 fa\",");
  std::string error;
  auto spec = LabFileParser::ParseText(text, &error);
  ASSERT_TRUE(spec) << error;
  lab.CloseDevice(hub);
  lab.Load(*spec);
  ASSERT_EQ(lab.Plug("0.1", "H100", 5, ""), LabError::kOk);
  hub = Open(RootHubPath());
  auto header = ForPort(1, 21);
  PutLe16(&header[6], 0x0200);
  PutLe16(&header[10], 9);
  uint32_t returned = 0;
  ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, header, &returned));
  EXPECT_EQ(GetLe16(&header[14]), 0x40);  // claims 64 bytes
  auto whole = ForPort(1, 64 + 12);
  PutLe16(&whole[6], 0x0200);
  PutLe16(&whole[10], 64);
  ASSERT_TRUE(Request(os::kIoctlUsbGetDescriptorFromNodeConnection, whole, &returned));
  EXPECT_EQ(returned, 12u + 9u);  // but has only 9
}

TEST_F(HubDriverTest, RequestsOnAnUnpluggedExternalHubFail) {
  // The hub handle outlives the hub: its requests fail once it is gone.
  auto hubs = Paths(os::kUsbHubInterfaceClass);
  ASSERT_EQ(hubs.size(), 2u);
  os::DeviceHandle external = Open(hubs[1]);
  ASSERT_NE(external, nullptr);
  LabSpec empty = DefaultLabSpec();
  lab.Load(empty);
  std::vector<uint8_t> info(76, 0);
  uint32_t returned = 0;
  EXPECT_FALSE(lab.IoControl(external, os::kIoctlUsbGetNodeInformation, info.data(), 76,
                             info.data(), 76, &returned, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorDeviceNotConnected);
  lab.CloseDevice(external);
}

}  // namespace
}  // namespace plx::lab::testing
