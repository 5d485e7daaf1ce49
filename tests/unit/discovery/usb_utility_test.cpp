#include "discovery/usb_utility.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "lab_fixture.h"

namespace plx::test {
namespace {

std::string Upper(std::string text) {
  // The cast to unsigned char matters: toupper is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Lines whose text starts with `prefix` (for lines that end in a last error).
const char kModemSuffix[] = "#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}";

// ---------------------------------------------------------------------------
// Paths.

struct PathCase {
  std::string path;
  Result expected;
};

class PathValidationTest : public LibraryTest, public ::testing::WithParamInterface<PathCase> {};

// The log check works both ways: a refused path must leave its line, and an accepted one must not.
TEST_P(PathValidationTest, AcceptsLengthsAndWords) {
  const PathCase& c = GetParam();
  EXPECT_EQ(UsbUtility::ValidateInterfacePath(c.path), c.expected);
  EXPECT_EQ(log_.Contains("Invalid dbcc_name = (" + c.path + ")"), c.expected != kUsbOk);
}

// The first five rows keep "pid" at the end and change only length or case, which pins the
// accepted range to 17 through 512 characters. The last two have lengths inside that range (20 and
// 24), so the words alone decide: "sw" is enough, while "hid" with neither word is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PathValidationTest,
    ::testing::Values(PathCase{std::string(13, 'x') + "pid", kUsbInvalidPath},   // 16
                      PathCase{std::string(14, 'x') + "pid", kUsbOk},            // 17
                      PathCase{std::string(14, 'x') + "PID", kUsbOk},            // any case
                      PathCase{std::string(509, 'x') + "pid", kUsbOk},           // 512
                      PathCase{std::string(510, 'x') + "pid", kUsbInvalidPath},  // 513
                      PathCase{"\\\\?\\swd#generic#0000", kUsbOk},               // "sw" only
                      PathCase{"\\\\?\\hid#vendor_0001#0000", kUsbInvalidPath}));

// The instance ID is the path without its leading "\\?\", with each '#' turned into a backslash,
// up to the "#{" of the class.
TEST_F(PathValidationTest, InstanceIdIsTheTextBeforeTheClass) {
  std::string id;
  EXPECT_EQ(UsbUtility::GetInstanceId(SinglePhonePath("SN1"), id), kUsbOk);
  EXPECT_EQ(id, "usb\\vid_f1b0&pid_5678\\sn1");
  // A path with no class part still succeeds, but the ID left by the call before must be cleared.
  // Callers therefore can't take kUsbOk to mean that an ID was found.
  EXPECT_EQ(UsbUtility::GetInstanceId("\\\\?\\usb#vid_f1b0&pid_5678#sn1", id), kUsbOk);
  EXPECT_EQ(id, "");
  // Nine characters, so the length rule for paths refuses it before any text is cut.
  EXPECT_EQ(UsbUtility::GetInstanceId("\\\\?\\short", id), kUsbInvalidPath);
}

struct NumberCase {
  std::string path;
  int32_t expected;
};

class InterfaceNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(InterfaceNumberTest, ReadsTheMiPart) {
  EXPECT_EQ(UsbUtility::GetInterfaceNumber(GetParam().path), GetParam().expected);
}

// The two characters after "mi_" are read as hex, in either letter case, so "mi_12" gives 18. A
// USB path without a readable number gives 0, which can't be told from a real interface 0; of
// these rows, only the usbstor path gives -1. The "admin123" row holds "mi" inside a serial and
// must not be read as a number.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceNumberTest,
    ::testing::Values(NumberCase{"\\\\?\\usbstor#disk&ven_halvex#0001#{53f56307}", -1},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi_01#6&1&0&0001#{x}", 1},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi_12#6&1&0&0001#{x}", 0x12},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi_0a#6&1&0&0001#{x}", 10},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi_0b#6&1&0&0001#{x}", 11},
                      NumberCase{"\\\\?\\USB#VID_F1B0&PID_5678&MI_0B#6&1&0&0001#{X}", 11},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678#admin123#{x}", 0},  // a serial
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi_zz#6&1#{x}", 0},
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678#sn1#{x}", 0},
                      NumberCase{"\\\\?\\mi_01#vid_f1b0&pid_5678#sn1#{x}", 0},  // before 15
                      NumberCase{"\\\\?\\usb#vid_f1b0&pid_5678&mi", 0}));       // nothing after

// ---------------------------------------------------------------------------
// Descriptors in memory.

// Header, interface 0 (vendor), its endpoint 0x81, interface 1 (vendor),
// interface 2 (mass storage) and its endpoint 0x02.
std::vector<uint8_t> ThreeInterfaces() {
  // The descriptors start at offsets 0, 9, 18, 25, 34 and 43 and end at 50, the total in the
  // header's third byte. The helpers below and the offsets in the table depend on this layout, so
  // a change here must be carried through all of them.
  return {9, 2, 50,   0, 3, 1,    0, 0x80, 250,  //
          9, 4, 0,    0, 1, 0xFF, 0, 0,    0,    //
          7, 5, 0x81, 2, 0, 2,    0,             //
          9, 4, 1,    0, 0, 0xFF, 0, 0,    0,    //
          9, 4, 2,    0, 1, 8,    6, 0x50, 0,    //
          7, 5, 0x02, 2, 0, 2,    0};
}

struct FindCase {
  const char* name;
  std::vector<uint8_t> configuration;
  int32_t kind;
  // An interface number or an endpoint address, depending on `kind`; kFindMassStorage asks for an
  // interface by its class instead.
  int32_t number;
  Result expected;
  size_t offset;  // of the descriptor found
};

class FindDescriptorTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDescriptorTest, WalksByLengthBytes) {
  const FindCase& c = GetParam();
  std::span<const uint8_t> found;
  EXPECT_EQ(UsbUtility::FindDescriptor(c.configuration, c.kind, c.number, found), c.expected);
  if (c.expected == kUsbOk) {
    // Comparing addresses, not bytes, shows that the span is a view into the caller's
    // configuration. It's usable only as long as that buffer lives.
    EXPECT_EQ(found.data(), c.configuration.data() + c.offset);
  } else {
    EXPECT_TRUE(found.empty());
  }
}

std::vector<uint8_t> ZeroLengthBeforeStorage() {
  std::vector<uint8_t> bytes = ThreeInterfaces();
  // A step of zero bytes would keep the walk on the same spot for good, so it has to give up here,
  // even though the mass-storage interface at 34 is intact.
  bytes[25] = 0;  // interface 1's length byte
  return bytes;
}

std::vector<uint8_t> RunsPastTheEnd() {
  std::vector<uint8_t> bytes = ThreeInterfaces();
  bytes.resize(40);  // interface 2 claims 9 bytes, 4 remain
  return bytes;
}

// Interface 0 whose length byte says 5: its iInterface and class bytes would
// come from the endpoint after it. The real interface 0 follows.
std::vector<uint8_t> ShortInterfaceFirst() {
  // The short interface sits at 9 and also carries number 0, so a walk that trusted the type and
  // number bytes alone would return it. The right answer is the full one at 9 + 5 + 7 = 21.
  return {9, 2, 30,   0, 1, 1,    0, 0x80, 250,  //
          5, 4, 0,    0, 1,                      //
          7, 5, 0x81, 2, 0, 2,    0,             //
          9, 4, 0,    0, 0, 0xFF, 0, 0,    3};
}

// A mass-storage interface of 8 bytes ends the configuration.
std::vector<uint8_t> ShortInterfaceLast() {
  std::vector<uint8_t> bytes = ThreeInterfaces();
  // Keeps everything through interface 1, which ends at 34. The 8-byte replacement has both number
  // 2 and class 8, so one buffer serves the lookup by number and the one by class.
  bytes.resize(34);
  bytes.insert(bytes.end(), {8, 4, 2, 0, 1, 8, 6, 0x50});
  return bytes;
}

// An endpoint 0x02 of 5 bytes.
std::vector<uint8_t> ShortEndpoint() {
  std::vector<uint8_t> bytes = ThreeInterfaces();
  // Cuts just the last endpoint, which starts at 43. Its replacement has the address asked for, so
  // nothing but its length can rule it out.
  bytes.resize(43);
  bytes.insert(bytes.end(), {5, 5, 0x02, 2, 0});
  return bytes;
}

// The offset is read only in rows that expect kUsbOk; elsewhere the 0 is a filler. UnknownKind has
// a result code of its own, so a wrong argument can be told from a descriptor that isn't there.
// The names become test names, which must be unique and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FindDescriptorTest,
    ::testing::Values(
        FindCase{"Interface", ThreeInterfaces(), kFindInterface, 1, kUsbOk, 25},
        FindCase{"MassStorage", ThreeInterfaces(), kFindInterface, kFindMassStorage, kUsbOk, 34},
        FindCase{"Endpoint", ThreeInterfaces(), kFindEndpoint, 0x02, kUsbOk, 43},
        FindCase{"NoSuchInterface", ThreeInterfaces(), kFindInterface, 5, kUsbFailed, 0},
        FindCase{"ZeroLength", ZeroLengthBeforeStorage(), kFindInterface, kFindMassStorage,
                 kUsbFailed, 0},
        FindCase{"PastTheEnd", RunsPastTheEnd(), kFindInterface, 2, kUsbFailed, 0},
        FindCase{"UnknownKind", ThreeInterfaces(), 2, 0, kUsbUnsupportedKind, 0},
        FindCase{"ShortInterfaceIsPassedOver", ShortInterfaceFirst(), kFindInterface, 0, kUsbOk,
                 21},
        FindCase{"ShortInterfaceAtTheEnd", ShortInterfaceLast(), kFindInterface, 2, kUsbFailed, 0},
        FindCase{"ShortMassStorageAtTheEnd", ShortInterfaceLast(), kFindInterface, kFindMassStorage,
                 kUsbFailed, 0},
        FindCase{"ShortEndpoint", ShortEndpoint(), kFindEndpoint, 0x02, kUsbFailed, 0},
        FindCase{"NoConfiguration", {}, kFindInterface, 0, kUsbFailed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindDescriptorLimitTest, NeverLooksPast512Bytes) {
  // Fill descriptors up to offset 512, then a mass-storage interface.
  std::vector<uint8_t> bytes;
  while (bytes.size() < 504) bytes.insert(bytes.end(), {8, 0x24, 0, 0, 0, 0, 0, 0});
  // The loop stops at 63 * 8 = 504 bytes, and this one fills up to 512. Type 0x24 is neither
  // interface nor endpoint, so the walk steps over it.
  bytes.insert(bytes.end(), {8, 0x24, 0, 0, 0, 0, 0, 0});  // ends at 512
  // Complete and matching, but its first byte is at offset 512, so the limit is the only reason
  // not to find it.
  bytes.insert(bytes.end(), {9, 4, 0, 0, 0, 8, 6, 0x50, 0});
  std::span<const uint8_t> found;
  EXPECT_EQ(UsbUtility::FindDescriptor(bytes, kFindInterface, kFindMassStorage, found), kUsbFailed);
}

TEST_F(PathValidationTest, VendorFilterReadsTheVendorSection) {
  WriteSettings("[VENDOR]\nvid_f1b0=1\nvid_abcd=0\n");
  uint8_t descriptor[kDeviceDescriptorLength] = {18, 1};
  // The vendor ID is stored low byte first: 0xB0, 0xF1 is 0xF1B0 and selects the key vid_f1b0.
  descriptor[8] = 0xB0;
  descriptor[9] = 0xF1;
  EXPECT_TRUE(UsbUtility::IsVendorAccepted(descriptor));
  descriptor[8] = 0xCD;
  descriptor[9] = 0xAB;  // key in lower-case hex: set to 0
  EXPECT_FALSE(UsbUtility::IsVendorAccepted(descriptor));
  // The high byte is still 0xAB, so the vendor is now 0xAB00. A vendor that isn't listed is
  // refused just like one set to 0.
  descriptor[8] = 0x00;  // no key at all
  EXPECT_FALSE(UsbUtility::IsVendorAccepted(descriptor));
}

// ---------------------------------------------------------------------------
// The device tree and the hubs of lab machines.

class TopologyTest : public LabTest {};

TEST_F(TopologyTest, CompositePhoneHangsOnItsRootHubPort) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.models = {CompositePhone()};
  spec.plugged = {Plugged("0.3", "composite")};
  Load(spec);
  const std::vector<std::string> modems = ModemPaths();
  ASSERT_EQ(modems.size(), 1u);
  std::string id;
  // The modem path belongs to a function node, whose parent is the composite device. The serial
  // comes from the model, since the plug names none.
  EXPECT_EQ(UsbUtility::GetUsbDeviceInstanceId(modems[0], id), kUsbOk);
  EXPECT_EQ(id, "usb\\vid_f1b0&pid_5678\\sn1");  // the composite node, not the function
  HubLocation location;
  ASSERT_EQ(UsbUtility::GetHubLocation(modems[0], location), kUsbOk);
  EXPECT_EQ(location.hubPath, HubPaths().at(0));
  EXPECT_EQ(location.port, 3);
}

TEST_F(TopologyTest, PhoneBehindAnExternalHubOfTheSecondRoot) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4), Controller(4, 0x293A)};
  spec.controllers[1].hubs = {Hub(2)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("1.2.3", "single", "SN2")};
  Load(spec);
  // The order is root 0, root 1, then the hub on port 2 of root 1. That makes hubs[2] the phone's
  // parent, and port 3 is counted on that hub, not on the root.
  const std::vector<std::string> hubs = HubPaths();
  ASSERT_EQ(hubs.size(), 3u);
  std::string id;
  EXPECT_EQ(UsbUtility::GetUsbDeviceInstanceId(SinglePhonePath("SN2"), id), kUsbOk);
  EXPECT_EQ(id, "usb\\vid_f1b0&pid_5678\\sn2");
  HubLocation location;
  ASSERT_EQ(UsbUtility::GetHubLocation(SinglePhonePath("SN2"), location), kUsbOk);
  EXPECT_EQ(location.hubPath, hubs[2]);
  EXPECT_EQ(location.port, 3);
  EXPECT_EQ(UsbUtility::GetHubPortCount(hubs[2]), 4);
}

TEST_F(TopologyTest, PortScanSkipsEmptyPortsAndFailingRequests) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("0.1", "single", "A"), Plugged("0.4", "single", "B")};
  Load(spec);
  // Both faults lie on ports before the phone's, so the scan can reach port 4 only if a failed
  // request makes it go on to the next port.
  Lab().AddFault({lab::FaultKind::kHubRequest, "0.1", os::kIoctlUsbGetNodeConnectionDriverkeyName,
                  os::kErrorGenFailure});
  Lab().AddFault({lab::FaultKind::kHubRequest, "0.2", os::kIoctlUsbGetNodeConnectionInformation,
                  os::kErrorGenFailure});
  int32_t port = 0;
  EXPECT_EQ(UsbUtility::GetConnectionIndex(SinglePhonePath("B"), HubPaths().at(0), port), kUsbOk);
  EXPECT_EQ(port, 4);
  // Port 1's driver key fails and is logged, port 2's connection request
  // fails; port 3 is empty and is asked no driver key (the lab would refuse it).
  EXPECT_EQ(
      log_.Matching("IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME failed LastError = (31)").size(),
      1u);
  // Together with the check above, this rules out a driver-key failure with any other error, such
  // as one from asking empty port 3. These counts must come before the next lookup, which scans
  // the faulty ports again.
  EXPECT_EQ(CountStarting(log_, "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME failed"), 1u);
  EXPECT_EQ(
      log_.Matching("IOCTL_USB_GET_NODE_CONNECTION_INFORMATION failed LastError = (31)").size(),
      1u);

  // Phone A sits on port 1, whose driver key can't be read, so no port matches. The output must
  // drop the 4 from the earlier lookup and become -1.
  EXPECT_EQ(UsbUtility::GetConnectionIndex(SinglePhonePath("A"), HubPaths().at(0), port),
            kUsbFailed);
  EXPECT_EQ(port, -1);
  EXPECT_TRUE(log_.Contains("Failed to match the driver key names."));
}

// The lab as a system whose registry gives driver keys in upper case while
// the hub reports them in lower case.
class UpperCaseDriverKeyLab : public lab::LabDeviceStack {
 public:
  os::ConfigRet GetNodeRegistryProperty(os::DevInst node, uint32_t property, uint32_t* type,
                                        void* buffer, uint32_t* length, uint32_t flags) override {
    const os::ConfigRet answer =
        LabDeviceStack::GetNodeRegistryProperty(node, property, type, buffer, length, flags);
    // Only the driver key is changed, and only when the call succeeded and gave a buffer; a caller
    // may pass none to learn the length first.
    if (answer == os::kCrSuccess && property == os::kCmDrpDriver && buffer != nullptr) {
      char* text = static_cast<char*>(buffer);
      for (uint32_t i = 0; i < *length; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
    }
    return answer;
  }
};

TEST_F(TopologyTest, DriverKeysCompareWithoutCase) {
  UpperCaseDriverKeyLab upper;
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("0.2", "single", "A")};
  upper.Load(spec);
  // HubPaths and the lookup go through the installed stack, so they must run between the two
  // SetDevices calls.
  os::SetDevices(&upper);
  int32_t port = 0;
  const Result result =
      UsbUtility::GetConnectionIndex(SinglePhonePath("A"), HubPaths().at(0), port);
  // `upper` is a local object, so the shared lab goes back in before the test ends and the
  // fixture's teardown runs.
  os::SetDevices(&Lab());
  EXPECT_EQ(result, kUsbOk);
  EXPECT_EQ(port, 2);
}

TEST_F(TopologyTest, HubWithoutPortsIsRefused) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4), Controller(0, 0x293A)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("0.1", "single", "A")};
  Load(spec);
  // The second controller's root hub, built with zero ports.
  const std::string empty = HubPaths().at(1);
  int32_t port = 0;
  EXPECT_EQ(UsbUtility::GetConnectionIndex(SinglePhonePath("A"), empty, port), kUsbFailed);
  EXPECT_TRUE(log_.Contains("Invalid number of ports: 0 from hub: " + empty));
  // A hub path of bad form gives kUsbInvalidPath, distinct from the kUsbFailed of a real hub that
  // can't be scanned.
  EXPECT_EQ(UsbUtility::GetConnectionIndex(SinglePhonePath("A"), "\\\\?\\short", port),
            kUsbInvalidPath);
}

TEST_F(TopologyTest, GoneDeviceHasNoHubLocation) {
  Load(lab::DefaultLabSpec());
  HubLocation location;
  // The path is well formed, but no such phone is plugged in. kUsbInvalidPath therefore also
  // covers a device that has gone, not just a malformed path.
  EXPECT_EQ(UsbUtility::GetHubLocation(SinglePhonePath("GONE"), location), kUsbInvalidPath);
  EXPECT_TRUE(log_.Contains("Failed to get parent hub"));
  // -1 means the hub couldn't be opened, which keeps it apart from a hub that reports 0 ports.
  EXPECT_EQ(UsbUtility::GetHubPortCount(SinglePhonePath("GONE")), -1);
  EXPECT_EQ(CountStarting(log_, "Failed to create hub handle"), 1u);
}

TEST_F(TopologyTest, InterfacesPropertiesAndClasses) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.models = {SinglePhone()};
  // The same function now registers two classes, so one device has two interface paths to map
  // between.
  spec.models[0].modes[0].interfaces[0].function.interfaceClasses.push_back(
      lab::kSwitchInterfaceClass);
  spec.plugged = {Plugged("0.4", "single", "A")};
  Load(spec);
  const std::string modem = SinglePhonePath("A");
  EXPECT_EQ(ModemPaths(), std::vector<std::string>{modem});

  std::string switchPath;
  // Given the path of one interface, the lookup finds the same device's path for another class.
  // The upper-case input shows that the device is matched without regard to letter case.
  EXPECT_TRUE(
      UsbUtility::FindDeviceInterfacePath(Upper(modem), &lab::kSwitchInterfaceClass, switchPath));
  EXPECT_EQ(switchPath, lab::DeviceTree::InterfacePath("USB\\VID_F1B0&PID_5678\\A",
                                                       lab::kSwitchInterfaceClass));
  EXPECT_FALSE(UsbUtility::FindDeviceInterfacePath(modem, &lab::kDiskInterfaceClass, switchPath));
  EXPECT_FALSE(UsbUtility::FindDeviceInterfacePath(modem, nullptr, switchPath));

  std::string text;
  // Property reads report success as kPropertyRead, not kUsbOk, so callers must compare with the
  // right constant.
  EXPECT_EQ(UsbUtility::GetDeviceProperty(modem, os::kCmDrpService, text), kPropertyRead);
  EXPECT_EQ(text, "usbser");
  EXPECT_EQ(UsbUtility::GetDeviceProperty("\\\\?\\short", os::kCmDrpService, text),
            kUsbInvalidPath);
  EXPECT_EQ(UsbUtility::GetDevNodeProperty("usb\\vid_f1b0&pid_5678\\gone", os::kCmDrpService, text),
            kPropertyFailed);
  EXPECT_EQ(CountStarting(log_, "Failed to locate (usb\\vid_f1b0&pid_5678\\gone)"), 1u);

  std::string rootId;
  ASSERT_EQ(UsbUtility::GetInstanceId(HubPaths().at(0), rootId), kUsbOk);
  EXPECT_EQ(UsbUtility::HasDeviceInterface(rootId, &os::kUsbHubInterfaceClass), kUsbOk);
  // The phone exists but has no hub interface, which is kUsbFailed; an empty ID is a bad argument
  // and gives kUsbInvalidPath.
  EXPECT_EQ(UsbUtility::HasDeviceInterface("usb\\vid_f1b0&pid_5678\\a", &os::kUsbHubInterfaceClass),
            kUsbFailed);
  EXPECT_EQ(UsbUtility::HasDeviceInterface("", &os::kUsbHubInterfaceClass), kUsbInvalidPath);
  EXPECT_TRUE(log_.Contains("Invalid Parameter passed"));
  EXPECT_FALSE(UsbUtility::ProbeAdbDescriptor(modem));  // a modem driver, not the ADB one
}

// ---------------------------------------------------------------------------
// Descriptors read from the hub.

class DescriptorTest : public LabTest {
 protected:
  // One single-interface phone on 0.2 in a mode that `edit` shapes.
  template <typename Edit>
  HubLocation PlugPhone(Edit edit) {
    lab::LabSpec spec;
    spec.controllers = {Controller(4)};
    spec.models = {SinglePhone()};
    // Must run before Load, which hands the finished model to the lab.
    edit(spec.models[0]);
    spec.plugged = {Plugged("0.2", "single", "A")};
    Load(spec);
    HubLocation location;
    EXPECT_EQ(UsbUtility::GetHubLocation(SinglePhonePath("A"), location), kUsbOk);
    return location;
  }

  static std::string ReadString(const HubLocation& location, uint8_t index, Result* result,
                                uint32_t capacity = 256) {
    char text[256];
    // Filled with a non-NUL character so that a conversion that forgets the terminator shows up as
    // trailing x's in the text.
    std::memset(text, 'x', sizeof(text));
    *result = UsbUtility::GetStringDescriptor(location, text, capacity, index);
    // The buffer is read only on success, because after a failure it may hold no NUL. An empty
    // return is thus ambiguous, and callers check `result` as well.
    return *result == kUsbOk ? std::string(text) : std::string();
  }
};

TEST_F(DescriptorTest, ReadsTheDeviceBlock) {
  PlugPhone([](lab::PhoneModelSpec&) {});
  DeviceBlock block;
  ASSERT_EQ(UsbUtility::ReadDeviceBlock(SinglePhonePath("A"), block), kUsbOk);
  EXPECT_EQ(block.hubLocation.port, 2);
  EXPECT_EQ(block.deviceDescriptor[1], 1);
  EXPECT_EQ(block.deviceDescriptor[8] | block.deviceDescriptor[9] << 8, kPhoneVendor);
  EXPECT_EQ(block.deviceDescriptor[10] | block.deviceDescriptor[11] << 8, kPhoneProduct);
  // Header, one interface and two endpoints: 9 + 9 + 14 = 32 bytes. The endpoints start at 18 and
  // 25, hence the offset 25 for the second one, 0x01.
  EXPECT_EQ(block.configLength, 9u + 9u + 2u * 7u);
  std::span<const uint8_t> found;
  ASSERT_EQ(UsbUtility::FindDescriptor(block.Configuration(), kFindEndpoint, 0x01, found), kUsbOk);
  EXPECT_EQ(found.data(), block.configDescriptor + 25);
}

struct ConfigCase {
  const char* name;
  std::vector<uint8_t> raw;  // the configuration the phone answers with
  Result expected;
  uint32_t length;   // configLength after the read
  const char* line;  // a line the read writes (prefix), or ""
};

class ConfigDescriptorTest : public DescriptorTest,
                             public ::testing::WithParamInterface<ConfigCase> {};

// Builds an answer whose header claims `declared` bytes while `actual` bytes exist, so the two can
// disagree.
std::vector<uint8_t> Configuration(uint16_t declared, size_t actual) {
  std::vector<uint8_t> bytes = {
      9,    2,  static_cast<uint8_t>(declared), static_cast<uint8_t>(declared >> 8), 1, 1, 0,
      0x80, 250};
  // The filler runs 1 to 7 and repeats, never 0, so the byte comparison in the test notices lost
  // or shifted data.
  for (size_t i = 0; bytes.size() < actual; ++i) bytes.push_back(static_cast<uint8_t>(i % 7 + 1));
  // Matters when `actual` is below 9: it cuts the header itself, as in the ShortHeader row.
  bytes.resize(actual);
  return bytes;
}

TEST_P(ConfigDescriptorTest, BoundsTheConfiguration) {
  const ConfigCase& c = GetParam();
  PlugPhone([&](lab::PhoneModelSpec& model) { model.modes[0].rawConfigDescriptor = c.raw; });
  DeviceBlock block;
  EXPECT_EQ(UsbUtility::ReadDeviceBlock(SinglePhonePath("A"), block), c.expected);
  if (*c.line != '\0') {
    EXPECT_EQ(CountStarting(log_, c.line), 1u) << c.line;
  }
  // After a failed read the length and bytes of the block aren't checked, so the tests promise
  // nothing about them.
  if (c.expected != kUsbOk) return;
  EXPECT_EQ(block.configLength, c.length);
  EXPECT_EQ(std::memcmp(block.configDescriptor, c.raw.data(), c.length), 0);
}

// The logged sizes include the 12 bytes of the request structure in front of the descriptor.
// ShortAnswer wants 40 + 12 = 52 and gets 30 + 12 = 42; ShortHeader fails earlier, on the 9-byte
// header, with 21 wanted and 17 returned. A configuration over 512 bytes isn't an error: it's cut
// to 512 and logged.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigDescriptorTest,
    ::testing::Values(
        ConfigCase{"Exact", Configuration(100, 100), kUsbOk, 100, ""},
        ConfigCase{"Full", Configuration(512, 512), kUsbOk, 512, ""},
        ConfigCase{"ShortAnswer", Configuration(40, 30), kUsbFailed, 0,
                   "Failed to get config descriptor, require = (52), returned = (42)"},
        ConfigCase{"ShortHeader", Configuration(5, 5), kUsbFailed, 0,
                   "Failed to get config descriptor, require = (21), returned = (17)"},
        ConfigCase{"OverLong", Configuration(600, 600), kUsbOk, 512, "Insufficient buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
  const char* name;
  std::vector<uint8_t> raw;  // the product string the phone answers with; empty: built
  std::string expected;
};

class StringDescriptorTest : public DescriptorTest,
                             public ::testing::WithParamInterface<StringCase> {};

std::vector<uint8_t> Units(uint8_t length, size_t units, size_t total) {
  std::vector<uint8_t> bytes = {length, 3};
  for (size_t i = 0; i < units; ++i) bytes.insert(bytes.end(), {'A', 0});
  // Pads with 'A', not zero, so that no stray NUL after the units can end the string by luck.
  bytes.resize(total, 'A');
  return bytes;
}

TEST_P(StringDescriptorTest, ConvertsWithinTheAnswer) {
  const StringCase& c = GetParam();
  const HubLocation location = PlugPhone([&](lab::PhoneModelSpec& model) {
    // Each character outside ASCII becomes one '?', even the emoji, which takes two UTF-16 units.
    model.product = "T\xC3\xA9l\xC3\xA9phone \xF0\x9F\x93\xB1";  // accents and an emoji
    if (!c.raw.empty()) model.modes[0].rawStrings[2] = c.raw;
  });
  Result result = 0;
  EXPECT_EQ(ReadString(location, 2, &result), c.expected);
  // Needed beside the text check, since ReadString also returns "" on failure and the ZeroLength
  // row expects "" with success.
  EXPECT_EQ(result, kUsbOk);
}

// The text is bounded by both the length byte and the bytes received. Length 7 leaves 5 bytes
// after the header, so two units and a dropped odd byte. Length 0xFF with a 6-byte answer also
// gives two units. In the full answer, (255 - 2) / 2 gives 126 whole units, though 128 were sent.
INSTANTIATE_TEST_SUITE_P(
    Table, StringDescriptorTest,
    ::testing::Values(StringCase{"NotAscii", {}, "T?l?phone ?"},
                      StringCase{"OddLength", {7, 3, 'A', 0, 'B', 0, 'C'}, "AB"},
                      StringCase{"LengthPastAnswer", {0xFF, 3, 'A', 0, 'B', 0}, "AB"},
                      StringCase{"NoNulInFullAnswer", Units(0xFF, 128, 259), std::string(126, 'A')},
                      StringCase{"ZeroLength", {0, 3, 'A', 0}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DescriptorTest, StringFailures) {
  const HubLocation location = PlugPhone([](lab::PhoneModelSpec&) {});
  Result result = 0;
  EXPECT_EQ(ReadString(location, 2, &result), "Test Phone");
  // "Test Phone" has exactly 10 characters, so it needs 11 with the terminator. The result is a
  // failure with error 122 (insufficient buffer), not a shortened string.
  EXPECT_EQ(ReadString(location, 2, &result, 10), "");  // no room for the NUL
  EXPECT_EQ(result, kUsbFailed);
  EXPECT_TRUE(log_.Contains("Failed to convert wider string LastError = (122)"));
  Lab().AddFault({lab::FaultKind::kMissingString, "0.2", 2, 0});
  EXPECT_EQ(ReadString(location, 2, &result), "");
  EXPECT_EQ(result, kUsbFailed);
  // Counted before the calls on the missing hub, so the one line belongs to the missing string
  // alone.
  EXPECT_EQ(CountStarting(log_, "Failed to get string descriptor"), 1u);
  HubLocation gone = location;
  gone.hubPath = SinglePhonePath("GONE");
  EXPECT_EQ(ReadString(gone, 2, &result), "");
  EXPECT_EQ(result, kUsbFailed);
  uint8_t descriptor[kDeviceDescriptorLength];
  // For the same missing hub, the device descriptor read answers kUsbInvalidPath where the string
  // read answers kUsbFailed, so callers can't treat the two codes alike.
  EXPECT_EQ(UsbUtility::GetDeviceDescriptor(gone, descriptor), kUsbInvalidPath);
}

}  // namespace
}  // namespace plx::test
