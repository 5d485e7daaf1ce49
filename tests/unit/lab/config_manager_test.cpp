// Walks of the lab's device tree through the configuration manager, as the
// library walks from an interface to its hub.
#include <cstring>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

class ConfigManagerTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.2.4", "H100", 2, ""), LabError::kOk);
  }

  std::string InstanceId(os::DevInst node) {
    char buffer[256] = {};
    EXPECT_EQ(lab.GetDeviceId(node, buffer, sizeof(buffer), 0), os::kCrSuccess);
    return buffer;
  }

  std::string Text(os::DevInst node, uint32_t property) {
    char buffer[256] = {};
    uint32_t length = sizeof(buffer);
    if (lab.GetNodeRegistryProperty(node, property, nullptr, buffer, &length, 0) != os::kCrSuccess)
      return "";
    return buffer;
  }

  bool HasHubInterface(os::DevInst node) {
    return !Paths(os::kUsbHubInterfaceClass, InstanceId(node).c_str()).empty();
  }

  // The instance ID inside an interface path, as the library takes it.
  static std::string InstanceIdOf(const std::string& path) {
    std::string id = path.substr(4, path.find("#{") - 4);
    for (char& c : id)
      if (c == '#') c = '\\';
    return id;
  }
};

TEST_F(ConfigManagerTest, ModemInterfaceWalksUpToItsHub) {
  std::string modem = OnePath(kModemClass);
  ASSERT_FALSE(modem.empty());
  EXPECT_EQ(modem.rfind("\\\\?\\usb#vid_f1a0&pid_61fe&mi_00#", 0), 0u) << modem;
  EXPECT_NE(modem.find("&0&0000#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}"), std::string::npos);

  os::DevInst node = 0;
  ASSERT_EQ(lab.LocateDevNode(&node, InstanceIdOf(modem).c_str(), 0), os::kCrSuccess);
  // The interface node, the composite device, then the external hub.
  std::vector<std::string> services;
  std::string candidate = InstanceId(node);
  os::DevInst parent = 0;
  while (lab.GetParentNode(&parent, node, 0) == os::kCrSuccess) {
    std::string service = Text(parent, os::kCmDrpService);
    if (HasHubInterface(parent) && ContainsNoCase(service, "hub")) break;
    candidate = InstanceId(parent);
    node = parent;
  }
  EXPECT_EQ(candidate, "USB\\VID_F1A0&PID_61FE\\SN0001");
  EXPECT_EQ(Text(node, os::kCmDrpService), "usbccgp");
  std::string hubId = ToLower(InstanceId(parent));
  EXPECT_EQ(hubId.rfind("usb\\vid_f1d0&pid_0608\\5&", 0), 0u) << hubId;
  EXPECT_EQ(hubId.substr(hubId.size() - 2), "&2");

  // The hub's interface path is the one the library builds from its ID.
  std::string built = "\\\\?\\" + hubId + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
  for (size_t i = 4; i < built.size(); ++i)
    if (built[i] == '\\') built[i] = '#';
  auto hubs = Paths(os::kUsbHubInterfaceClass);
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[1], built);
  // Its parent is the root hub, whose parent is the PCI controller.
  os::DevInst root = 0, controller = 0;
  ASSERT_EQ(lab.GetParentNode(&root, parent, 0), os::kCrSuccess);
  EXPECT_EQ(InstanceId(root).rfind("USB\\ROOT_HUB20\\4&", 0), 0u);
  ASSERT_EQ(lab.GetParentNode(&controller, root, 0), os::kCrSuccess);
  EXPECT_EQ(InstanceId(controller).rfind("PCI\\VEN_F1C0&DEV_293C&SUBSYS_20F017AA&REV_02\\3&", 0),
            0u);
  EXPECT_EQ(InstanceId(controller).substr(InstanceId(controller).size() - 3), "&EF");
  EXPECT_EQ(Text(controller, os::kCmDrpLocationInformation), "PCI bus 0, device 29, function 7");
  EXPECT_EQ(Text(controller, os::kCmDrpService), "usbehci");
  EXPECT_EQ(Text(root, os::kCmDrpService), "usbhub");
}

// Current Windows names its hub driver "USBHUB3", in upper case, on root
// and external hubs alike.
TEST_F(ConfigManagerTest, HubServiceFromTheLabFile) {
  std::string text = kTestLab;
  text.insert(text.find('{') + 1, R"( "hubService": "USBHUB3",)");
  std::string error;
  auto spec = LabFileParser::ParseText(text, &error);
  ASSERT_TRUE(spec) << error;
  lab.Load(*spec);
  auto hubs = Paths(os::kUsbHubInterfaceClass);
  ASSERT_EQ(hubs.size(), 2u);
  for (const std::string& hub : hubs) {
    os::DevInst node = 0;
    ASSERT_EQ(lab.LocateDevNode(&node, InstanceIdOf(hub).c_str(), 0), os::kCrSuccess);
    EXPECT_EQ(Text(node, os::kCmDrpService), "USBHUB3") << hub;
  }
  EXPECT_FALSE(LabFileParser::ParseText(R"({ "hubService": "" })", &error));
}

TEST_F(ConfigManagerTest, DiskNodeSitsBelowTheStorageInterface) {
  std::string disk = OnePath(kDiskClass);
  EXPECT_EQ(disk.rfind("\\\\?\\usbstor#disk&ven_halvex&prod_h100_phone&rev_1.00#sn0001&0#", 0), 0u)
      << disk;
  os::DevInst node = 0, parent = 0;
  ASSERT_EQ(lab.LocateDevNode(&node, InstanceIdOf(disk).c_str(), 0), os::kCrSuccess);
  ASSERT_EQ(lab.GetParentNode(&parent, node, 0), os::kCrSuccess);
  EXPECT_EQ(Text(parent, os::kCmDrpService), "USBSTOR");
  EXPECT_NE(InstanceId(parent).find("&MI_03\\"), std::string::npos);
}

TEST_F(ConfigManagerTest, ChildrenAndSiblingsOfTheComposite) {
  os::DevInst phone = 0, child = 0;
  ASSERT_EQ(lab.LocateDevNode(&phone, "usb\\vid_f1a0&pid_61fe\\sn0001", 0), os::kCrSuccess);
  ASSERT_EQ(lab.GetChildNode(&child, phone, 0), os::kCrSuccess);
  std::vector<std::string> ids = {InstanceId(child)};
  while (lab.GetSiblingNode(&child, child, 0) == os::kCrSuccess) ids.push_back(InstanceId(child));
  ASSERT_EQ(ids.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(ids[i].find("&MI_0" + std::to_string(i) + "\\"), std::string::npos) << ids[i];
  os::DevInst root = 0, none = 0;
  ASSERT_EQ(lab.LocateDevNode(&root, nullptr, 0), os::kCrSuccess);
  EXPECT_EQ(lab.GetParentNode(&none, root, 0), os::kCrNoSuchDevnode);
  EXPECT_EQ(lab.LocateDevNode(&none, "USB\\VID_FFFF&PID_0000\\X", 0), os::kCrNoSuchDevnode);
}

TEST_F(ConfigManagerTest, DeviceIdBufferRules) {
  os::DevInst phone = 0;
  ASSERT_EQ(lab.LocateDevNode(&phone, "USB\\VID_F1A0&PID_61FE\\SN0001", 0), os::kCrSuccess);
  const std::string id = "USB\\VID_F1A0&PID_61FE\\SN0001";
  uint32_t size = 0;
  ASSERT_EQ(lab.GetDeviceIdSize(&size, phone, 0), os::kCrSuccess);
  EXPECT_EQ(size, id.size());
  struct Case {
    uint32_t length;
    os::ConfigRet result;
    bool terminated;
  };
  const Case cases[] = {{static_cast<uint32_t>(id.size()) + 1, os::kCrSuccess, true},
                        {static_cast<uint32_t>(id.size()), os::kCrSuccess, false},
                        {static_cast<uint32_t>(id.size()) - 1, os::kCrBufferSmall, false}};
  for (const auto& c : cases) {
    std::vector<char> buffer(c.length + 1, 'x');
    EXPECT_EQ(lab.GetDeviceId(phone, buffer.data(), c.length, 0), c.result) << c.length;
    EXPECT_EQ(buffer[std::min<size_t>(c.length, id.size())] == '\0', c.terminated) << c.length;
    EXPECT_EQ(std::string(buffer.data(), std::min<size_t>(c.length, id.size())),
              id.substr(0, c.length));
  }
}

TEST_F(ConfigManagerTest, RegistryPropertySizeQueryAndRead) {
  std::string modem = OnePath(kModemClass);
  os::DevInst node = 0;
  ASSERT_EQ(lab.LocateDevNode(&node, InstanceIdOf(modem).c_str(), 0), os::kCrSuccess);
  const char filters[] = "DevArada\0other\0";  // with the final NUL of the literal: 16 bytes
  struct Case {
    uint32_t property;
    bool nullBuffer;
    uint32_t length;
    os::ConfigRet result;
    uint32_t lengthOut;
  };
  const Case cases[] = {
      {os::kCmDrpLowerFilters, true, 0, os::kCrBufferSmall, sizeof(filters)},
      {os::kCmDrpLowerFilters, false, sizeof(filters) - 1, os::kCrBufferSmall, sizeof(filters)},
      {os::kCmDrpLowerFilters, false, 64, os::kCrSuccess, sizeof(filters)},
      {os::kCmDrpService, true, 0, os::kCrBufferSmall, 9},
      {os::kCmDrpService, true, 10, os::kCrInvalidPointer, 0},
      {os::kCmDrpUpperFilters, true, 0, os::kCrNoSuchValue, 0},
      {0x99, true, 0, os::kCrInvalidProperty, 0},
  };
  for (const auto& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    uint32_t length = c.length;
    uint32_t type = 0;
    EXPECT_EQ(lab.GetNodeRegistryProperty(node, c.property, &type, c.nullBuffer ? nullptr : buffer,
                                          &length, 0),
              c.result)
        << c.property;
    if (c.lengthOut != 0) {
      EXPECT_EQ(length, c.lengthOut) << c.property;
    }
    if (c.result == os::kCrSuccess) {
      EXPECT_EQ(type, os::kRegMultiSz);
      EXPECT_EQ(std::memcmp(buffer, filters, sizeof(filters)), 0);
    } else if (!c.nullBuffer) {
      EXPECT_EQ(buffer[0], 'x');  // nothing copied
    }
  }
}

TEST_F(ConfigManagerTest, ProgramFilesFolderComesFromTheLab) {
  char path[os::kMaxPath];
  ASSERT_TRUE(lab.GetSpecialFolderPath(os::kCsidlProgramFiles, path, sizeof(path)));
  EXPECT_STREQ(path, "C:\\Program Files");
  EXPECT_FALSE(lab.GetSpecialFolderPath(os::kCsidlProgramFiles, path, 16));  // no room for the NUL
  EXPECT_FALSE(lab.GetSpecialFolderPath(0x1C, path, sizeof(path)));
}

TEST_F(ConfigManagerTest, UnpluggedNodesAreGone) {
  os::DevInst phone = 0, parent = 0;
  ASSERT_EQ(lab.LocateDevNode(&phone, "USB\\VID_F1A0&PID_61FE\\SN0001", 0), os::kCrSuccess);
  ASSERT_EQ(lab.Unplug("0.2.4"), LabError::kOk);
  EXPECT_EQ(lab.GetParentNode(&parent, phone, 0), os::kCrNoSuchDevnode);
  EXPECT_EQ(lab.LocateDevNode(&phone, "USB\\VID_F1A0&PID_61FE\\SN0001", 0), os::kCrNoSuchDevnode);
  EXPECT_TRUE(Paths(kModemClass).empty());
}

}  // namespace
}  // namespace plx::lab::testing
