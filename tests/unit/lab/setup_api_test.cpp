// Device-interface sets: enumeration, the detail size query, enumerators.
#include <cstring>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kFlags = os::kDigcfPresent | os::kDigcfDeviceInterface;

class SetupApiTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.3", "H100", 2, "A1"), LabError::kOk);
    ASSERT_EQ(lab.Plug("0.1", "H100", 2, "B2"), LabError::kOk);
  }
};

TEST_F(SetupApiTest, ListsInterfacesInArrivalOrderUntilNoMoreItems) {
  auto modems = Paths(kModemClass);
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_NE(modems[0], modems[1]);
  os::DeviceInfoSet set = lab.GetClassDevs(&kModemClass, nullptr, 0, kFlags);
  ASSERT_NE(set, nullptr);
  os::DeviceInterfaceData data;
  EXPECT_TRUE(lab.EnumDeviceInterfaces(set, kModemClass, 1, &data));
  EXPECT_EQ(data.interfaceClass, kModemClass);
  EXPECT_FALSE(lab.EnumDeviceInterfaces(set, kModemClass, 2, &data));
  EXPECT_EQ(os::LastError(), os::kErrorNoMoreItems);
  EXPECT_TRUE(lab.DestroyDeviceInfoList(set));
  EXPECT_FALSE(lab.DestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DetailSizeQueryThenRead) {
  os::DeviceInfoSet set = lab.GetClassDevs(&os::kUsbHubInterfaceClass, nullptr, 0, kFlags);
  os::DeviceInterfaceData data;
  ASSERT_TRUE(lab.EnumDeviceInterfaces(set, os::kUsbHubInterfaceClass, 0, &data));
  uint32_t required = 0;
  EXPECT_FALSE(lab.GetDeviceInterfaceDetail(set, data, nullptr, 0, &required));
  EXPECT_EQ(os::LastError(), os::kErrorInsufficientBuffer);
  std::string path = Paths(os::kUsbHubInterfaceClass)[0];
  EXPECT_EQ(required, 4 + path.size() + 1);

  struct Case {
    uint32_t size;
    uint32_t cbSize;
    bool ok;
    uint32_t error;
  };
  const Case cases[] = {
      {required, os::kInterfaceDetailCbSize, true, 0},
      {required - 1, os::kInterfaceDetailCbSize, false, os::kErrorInsufficientBuffer},
      {required, 4, false, os::kErrorInvalidUserBuffer},
      {4, os::kInterfaceDetailCbSize, false, os::kErrorInvalidUserBuffer}};
  for (const auto& c : cases) {
    std::vector<uint8_t> detail(required + 8, 0xEE);
    std::memcpy(detail.data(), &c.cbSize, sizeof(c.cbSize));
    EXPECT_EQ(lab.GetDeviceInterfaceDetail(set, data, detail.data(), c.size, nullptr), c.ok)
        << c.size;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&detail[4])), path);
    } else {
      EXPECT_EQ(os::LastError(), c.error) << c.size;
      EXPECT_EQ(detail[4], 0xEE);
    }
  }
  lab.DestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, EnumeratorLimitsTheSetToOneDevice) {
  auto all = Paths(kComPortClass);
  ASSERT_EQ(all.size(), 2u);
  std::string path = all[1];
  std::string id = path.substr(4, path.find("#{") - 4);
  for (char& c : id)
    if (c == '#') c = '\\';
  auto one = Paths(kComPortClass, ToUpper(id).c_str());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], path);
  EXPECT_TRUE(Paths(kModemClass, ToUpper(id).c_str()).empty());  // the modem is another node
  EXPECT_EQ(lab.GetClassDevs(&kComPortClass, "USB\\NOPE\\1", 0, kFlags), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorNoSuchDevinst);
}

TEST_F(SetupApiTest, RefusesOtherFlagsAndNoClass) {
  EXPECT_EQ(lab.GetClassDevs(&kComPortClass, nullptr, 0, 0x06), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidFlags);
  EXPECT_EQ(lab.GetClassDevs(nullptr, nullptr, 0, kFlags), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidParameter);
}

TEST_F(SetupApiTest, ASetIsASnapshot) {
  os::DeviceInfoSet set = lab.GetClassDevs(&kModemClass, nullptr, 0, kFlags);
  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  os::DeviceInterfaceData data;
  EXPECT_TRUE(lab.EnumDeviceInterfaces(set, kModemClass, 1, &data));
  EXPECT_EQ(Paths(kModemClass).size(), 1u);
  lab.DestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace plx::lab::testing
