#include "discovery/device_id_mgr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "lab_fixture.h"

namespace plx::test {
namespace {

namespace fs = std::filesystem;

class DeviceIdTest : public LabTest {
 protected:
  void TearDown() override {
    mgr_.Uninit();
    LabTest::TearDown();
  }

  // The TID of the port, as the monitor forms it for a phone there.
  std::string PhoneTid(const std::string& path) {
    HubLocation location;
    std::string tid;
    EXPECT_EQ(UsbUtility::GetHubLocation(path, location), kUsbOk);
    EXPECT_TRUE(mgr_.MakeDeviceTid(location, tid));
    return tid;
  }

  std::string PortTid(const std::string& hubPath, int32_t port) {
    std::string tid;
    mgr_.MakeDeviceTid({hubPath, port}, tid);
    return tid;
  }

  uint16_t AllocateAt(const std::string& tid, uint16_t given = kNoDeviceId) {
    DeviceEvent event;
    event.deviceKey = tid;
    event.deviceId = given;
    const uint16_t id = mgr_.Allocate(event, DeviceBlock{});
    EXPECT_EQ(event.deviceId, id);
    return id;
  }

  // The block the monitor reads for the phone on `port` of `hubPath`.
  uint16_t AllocateBySerial(const std::string& hubPath, int32_t port) {
    DeviceBlock block;
    block.hubLocation = {hubPath, port};
    EXPECT_EQ(UsbUtility::GetDeviceDescriptor(block.hubLocation, block.deviceDescriptor), kUsbOk);
    DeviceEvent event;
    event.deviceKey = PortTid(hubPath, port);
    return mgr_.Allocate(event, block);
  }

  DeviceIDMgr mgr_;
};

// ---------------------------------------------------------------------------
// Topology IDs.

TEST_F(DeviceIdTest, RootHubsAreNumberedAndExternalHubsAddTheirPort) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4), Controller(4, 0x293A)};
  spec.controllers[1].hubs = {Hub(2)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("1.2.3", "single", "A")};
  Load(spec);
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  const std::vector<std::string> hubs = HubPaths();
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_TRUE(log_.Contains("DeviceID option = (0x20)"));
  EXPECT_TRUE(log_.Contains("0 <=> " + hubs[0]));
  EXPECT_TRUE(log_.Contains("1 <=> " + hubs[1]));
  EXPECT_TRUE(log_.Contains("1.2 <=> " + hubs[2]));
  EXPECT_EQ(PortTid(hubs[0], 4), "0.4");
  EXPECT_EQ(PhoneTid(SinglePhonePath("A")), "1.2.3");
}

TEST_F(DeviceIdTest, HubEventsKeepAndDropTids) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.controllers[0].hubs = {Hub(3)};
  Load(spec);
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  const std::string hub = HubPaths().at(1);
  std::string upper = hub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  log_.Mark();
  EXPECT_EQ(mgr_.OnHubEvent(upper, false), 1u);  // arrives again, in other letter case
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(PortTid(upper, 2), "0.3.2");

  EXPECT_EQ(mgr_.OnHubEvent(hub, true), 0u);
  EXPECT_TRUE(log_.Contains("(" + hub + ", 0.3) removed"));
  EXPECT_FALSE(mgr_.IsKnownHub(hub));
  EXPECT_EQ(mgr_.OnHubEvent(hub, true), 0u);
  EXPECT_TRUE(log_.Contains("Assertion failed!!!"));

  EXPECT_EQ(mgr_.OnHubEvent(hub, false), 1u);
  EXPECT_EQ(PortTid(hub, 2), "0.3.2");

  // Gone from the machine: a late arrival behind it finds no TID.
  EXPECT_EQ(mgr_.OnHubEvent(hub, true), 0u);
  spec.controllers[0].hubs.clear();
  Load(spec);
  std::string tid = "stale";
  EXPECT_FALSE(mgr_.MakeDeviceTid({hub, 2}, tid));
  EXPECT_EQ(tid, "");
  EXPECT_TRUE(log_.Contains("Failed to get TID"));
}

// A hub request that failed once while a hub got its TID (here the root
// hub's driver-key answer for the port of hub 0.3, during the start) left
// that hub, and the hub behind it, without a TID for good: every phone
// behind them was refused "Failed to get TID" until the hub was replugged.
TEST_F(DeviceIdTest, HubWhoseTidFailedOnceIsAskedAgainAtTheNextArrivalBehindIt) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.controllers[0].hubs = {Hub(3)};
  spec.controllers[0].hubs[0].hubs = {Hub(2)};
  Load(spec);
  Lab().AddFault({lab::FaultKind::kHubRequest, "0.3", os::kIoctlUsbGetNodeConnectionDriverkeyName,
                  os::kErrorGenFailure});
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  const std::vector<std::string> hubs = HubPaths();
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(CountStarting(log_, "0.3"), 0u);

  // Still failing: asked again, refused again.
  log_.Mark();
  EXPECT_EQ(PortTid(hubs[2], 1), "");
  EXPECT_TRUE(log_.Contains("Failed to get TID"));

  Lab().ClearFaults("0.3");
  log_.Mark();
  EXPECT_EQ(PortTid(hubs[2], 1), "0.3.2.1");  // the hub's parent is asked on the way
  EXPECT_TRUE(log_.Contains("0.3 <=> " + hubs[1]));
  EXPECT_TRUE(log_.Contains("0.3.2 <=> " + hubs[2]));
  EXPECT_FALSE(log_.Contains("Failed to get TID"));
  EXPECT_EQ(PortTid(hubs[1], 4), "0.3.4");
}

TEST_F(DeviceIdTest, UninitForgetsTheTopologyAndRestartsTheCount) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4), Controller(4, 0x293A)};
  Load(spec);
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  const std::vector<std::string> hubs = HubPaths();
  mgr_.Uninit();
  EXPECT_TRUE(log_.Contains("DeviceIDMgr cleaned up"));
  EXPECT_EQ(PortTid(hubs[1], 1), "");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_EQ(PortTid(hubs[0], 1), "0.1");
  EXPECT_EQ(PortTid(hubs[1], 1), "1.1");
}

TEST_F(DeviceIdTest, StartWithoutHubsFails) {
  Load(lab::LabSpec{});
  EXPECT_EQ(mgr_.Init(kIdModeFirstFree), kIdMgrInitFailed);
  EXPECT_TRUE(log_.Contains("Initialize failed!"));
}

// ---------------------------------------------------------------------------
// First free (mode 32), given (16), unknown modes.

TEST_F(DeviceIdTest, FirstFreeReusesTheLiveSessionsIdOrTakesTheLowestFree) {
  Load(lab::DefaultLabSpec());
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  InsertSession(0, 1, "0.1");
  InsertSession(2, 2, "0.3");
  TestSession* dead = InsertSession(1, 3, "0.2");
  dead->Release();  // gone, waiting for the reaper: its ID is free
  EXPECT_EQ(AllocateAt("0.3"), 2);
  EXPECT_EQ(AllocateAt("0.4"), 1);
  EXPECT_TRUE(log_.Contains("Allocated DeviceID = (1), TID = (0.4)"));
  EXPECT_EQ(AllocateAt("0.4"), 1);  // nothing was stored
}

// The IDs in use are counted per session: an ID that two live sessions hold
// (a phone back on its port while its old session is still alive) stays
// taken when one of them dies, and is free once both have.
TEST_F(DeviceIdTest, FirstFreeKeepsAnIdTakenWhileAnotherLiveSessionHoldsIt) {
  Load(lab::DefaultLabSpec());
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  TestSession* old = InsertSession(0, 1, "0.1");
  TestSession* back = InsertSession(0, 2, "0.1");
  old->Release();
  EXPECT_EQ(AllocateAt("0.2"), 1);
  back->Release();
  EXPECT_EQ(AllocateAt("0.2"), 0);
}

TEST_F(DeviceIdTest, FirstFreeGivesNoneWhenAllIdsAreLive) {
  Load(lab::DefaultLabSpec());
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  for (uint16_t id = 0; id <= kMaxAllocatedId; ++id)
    InsertSession(id, id + 1, "x" + std::to_string(id));
  EXPECT_EQ(AllocateAt("0.1"), kNoDeviceId);
  EXPECT_TRUE(log_.Contains("Allocated DeviceID = (65535), TID = (0.1)"));
  EXPECT_EQ(AllocateAt("x999"), 999);
}

TEST_F(DeviceIdTest, GivenModeTakesTheEventsIdAndUnknownModesGiveNone) {
  Load(lab::DefaultLabSpec());
  ASSERT_EQ(mgr_.Init(kIdModeGiven), kOk);
  EXPECT_EQ(AllocateAt("0.1", 5), 5);
  EXPECT_EQ(AllocateAt("0.1"), kNoDeviceId);
  EXPECT_TRUE(log_.Contains("No device ID given with the event"));
  ASSERT_EQ(mgr_.Init(7), kOk);
  EXPECT_TRUE(log_.Contains("Unknown DeviceID mode = (7): no phone gets a device ID"));
  EXPECT_EQ(AllocateAt("0.1", 5), kNoDeviceId);
  EXPECT_TRUE(log_.Contains("Assertion failed!!!"));
}

// A mode written in hexadecimal reads as 0: the start went on, serving no
// phone, and said nothing about why.
TEST_F(DeviceIdTest, UnknownModeInTheSettingsIsLoggedByItsValue) {
  Load(lab::DefaultLabSpec());
  WriteSettings("[DEVICEID]\nMode=0x02\n");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_EQ(log_.Find("Overloaded Mode = (0000)") + 1,
            log_.Find("Unknown DeviceID mode = (0): no phone gets a device ID"));
  EXPECT_EQ(AllocateAt("0.1"), kNoDeviceId);
  log_.Mark();
  WriteSettings("[DEVICEID]\nMode=30\n");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_EQ(CountStarting(log_, "Unknown DeviceID mode"), 0u);
}

// ---------------------------------------------------------------------------
// Configured (mode 2).

class ConfiguredIdTest : public DeviceIdTest {
 protected:
  // A machine whose program-files folder is an empty directory of this test.
  lab::LabSpec Machine() {
    lab::LabSpec spec;
    spec.programFiles = (fs::path(TestDirectory()) / "ProgramFiles").string();
    fs::remove_all(spec.programFiles);
    spec.controllers = {Controller(4)};
    spec.controllers[0].hubs = {Hub(3)};
    spec.models = {SinglePhone()};
    spec.plugged = {Plugged("0.3.1", "single", "B")};
    return spec;
  }

  void WriteConfig(const lab::LabSpec& spec, const std::string& text) {
    const fs::path dir = fs::path(spec.programFiles) / "Common Files" / "Halvex Shared" / "QTRSDK";
    fs::create_directories(dir);
    std::ofstream(dir / "USBConnectivityConfig.ini", std::ios::trunc) << text;
  }

  // The lower-case instance ID of the root hub's host controller.
  static std::string ControllerId() {
    std::string hubId;
    UsbUtility::GetInstanceId(HubPaths().at(0), hubId);
    os::DevInst hub = 0, controller = 0;
    os::Devices().LocateDevNode(&hub, hubId.c_str(), 0);
    os::Devices().GetParentNode(&controller, hub, 0);
    char id[513] = {};
    os::Devices().GetDeviceId(controller, id, 512, 0);
    std::string text = id;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

TEST_F(ConfiguredIdTest, PortsGetConfiguredIdsAndPhonesBehindHubsLearnedOnes) {
  const lab::LabSpec spec = Machine();
  Load(spec);
  WriteConfig(spec, "[HISTORY]\nwhen=2024-05-01\n[ROOT_TID]\n" + ControllerId() +
                        "=0\n[FRONT]\n0.4=7,front left\n0.2=5\n0.1=3,old\n[BACK]\n0.1=9,\n");
  ASSERT_EQ(mgr_.Init(kIdModeConfigured), kOk);
  EXPECT_TRUE(log_.Contains("LoadConfiguredDeviceId - (0.4, 7)"));
  EXPECT_EQ(AllocateAt("0.4"), 7);
  EXPECT_EQ(AllocateAt("0.2"), 0);            // no comma after the ID
  EXPECT_EQ(AllocateAt("0.1"), 9);            // the later section wins
  EXPECT_EQ(AllocateAt("0.3"), kNoDeviceId);  // root ports are never learned

  // Learned: the lowest ID that no configured or learned port has.
  const std::string behindHub = PhoneTid(SinglePhonePath("B"));
  EXPECT_EQ(behindHub, "0.3.1");
  EXPECT_EQ(AllocateAt(behindHub), 1);
  EXPECT_TRUE(log_.Contains("(0.3.1, 1) added to map"));
  EXPECT_EQ(AllocateAt("0.30.1"), 2);
  EXPECT_EQ(AllocateAt(behindHub), 1);

  // The hub's removal forgets the ports below it, not those of hub 0.30.
  EXPECT_EQ(mgr_.OnHubEvent(HubPaths().at(1), true), 0u);
  EXPECT_TRUE(log_.Contains("(0.3.1, 1) removed"));
  EXPECT_FALSE(log_.Contains("(0.30.1, 2) removed"));
  log_.Mark();
  EXPECT_EQ(AllocateAt("0.30.1"), 2);
  EXPECT_EQ(AllocateAt("0.4"), 7);
  EXPECT_FALSE(log_.Contains("(0.30.1, 2) added to map"));
}

// Other programs write the file: IDs that no session can have (1000 and
// above, 65535, values that wrapped past 65535, negative ones) and IDs given
// to two ports were used as they came. Each is refused with a line naming
// the port and the value, and its port is served as one without an entry.
TEST_F(ConfiguredIdTest, IdsNoSessionCanHaveAndIdsOfTwoPortsAreRefused) {
  const lab::LabSpec spec = Machine();
  Load(spec);
  WriteConfig(spec, "[HISTORY]\nwhen=2024-05-01\n[ROOT_TID]\n" + ControllerId() +
                        "=0\n[A]\n0.1=1000,\n0.2=65535,\n0.4=2,\n0.3.1=70000,x\n"
                        "0.3.2=5,left\n0.3.3=5,right\n0.3.4=6,\n"
                        "[B]\n0.1=8,\n0.4=-1,\n0.5=1000,\n0.6=999,\n");
  ASSERT_EQ(mgr_.Init(kIdModeConfigured), kOk);

  const std::vector<std::string> refused = {
      "port (0.2), value (65535) is no device ID",
      "port (0.4), value (-1) is no device ID",  // the later line counts, as for 0.1
      "port (0.3.1), value (70000) is no device ID",
      "port (0.5), value (1000) is no device ID",
      "port (0.3.2), value (5) is given to another port",
      "port (0.3.3), value (5) is given to another port",
  };
  for (const std::string& line : refused) {
    EXPECT_EQ(log_.Matching("Configured device ID refused: " + line).size(), 1u) << line;
  }
  EXPECT_EQ(CountStarting(log_, "Configured device ID refused"), refused.size());
  EXPECT_EQ(CountStarting(log_, "LoadConfiguredDeviceId - (0.2,"), 0u);

  // Served as ports without an entry: root ports get none, ports behind a
  // hub learn the lowest ID no accepted entry has.
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"0.1", 8},   {"0.2", kNoDeviceId}, {"0.4", kNoDeviceId}, {"0.5", kNoDeviceId}, {"0.6", 999},
      {"0.3.4", 6}, {"0.3.1", 0},         {"0.3.2", 1},         {"0.3.3", 2},
  };
  for (const auto& [tid, id] : expected) EXPECT_EQ(AllocateAt(tid), id) << tid;
}

TEST_F(ConfiguredIdTest, StartFailures) {
  const lab::LabSpec spec = Machine();
  Load(spec);
  EXPECT_EQ(mgr_.Init(kIdModeConfigured), kIdMgrInitFailed);  // no file
  EXPECT_TRUE(log_.Contains("Initialize failed!"));
  EXPECT_FALSE(log_.Contains("NOT VOSK!"));

  WriteConfig(spec, "[HISTORY]\nwhen=\n");
  log_.Mark();
  EXPECT_EQ(mgr_.Init(kIdModeConfigured), kIdMgrInitFailed);
  EXPECT_EQ(log_.Find("NOT VOSK!") + 1, log_.Find("Initialize failed!"));

  // Started, but the controller has no root part: nothing below it has a TID.
  WriteConfig(spec, "[HISTORY]\nwhen=yes\n[ROOT_TID]\npci\\other=4\n");
  EXPECT_EQ(mgr_.Init(kIdModeConfigured), kOk);
  std::string tid;
  EXPECT_FALSE(mgr_.MakeDeviceTid({HubPaths().at(0), 1}, tid));
  // Its root part is looked up again at the next arrival below it.
  WriteConfig(spec, "[HISTORY]\nwhen=yes\n[ROOT_TID]\n" + ControllerId() + "=4\n");
  EXPECT_TRUE(mgr_.MakeDeviceTid({HubPaths().at(0), 1}, tid));
  EXPECT_EQ(tid, "4.1");
}

// ---------------------------------------------------------------------------
// Smart allocation (mode 21).

TEST_F(DeviceIdTest, SmartAllocationSharesNumbersWithCompanionControllers) {
  lab::LabSpec spec;
  spec.controllers = {Controller(2, 0x2934, 29, "usbuhci"), Controller(2, 0x2935, 29, "usbuhci"),
                      Controller(4, 0x293A, 29), Controller(4, 0x293C, 26),
                      Controller(4, 0x293C, 27)};  // same device ID: no record
  spec.controllers[3].bus = 3;
  spec.controllers[3].hubs = {Hub(2)};
  Load(spec);
  WriteSettings("[DEVICEID]\nMode=21\n");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_TRUE(log_.Contains("Overloaded Mode = (0x15)"));
  EXPECT_TRUE(log_.Contains(
      "HC[0], TID = (0), instance = (f1c0-2934-20f017aa-2), location = (0, 29, 7), HS = (0)"));
  EXPECT_TRUE(log_.Contains(
      "HC[3], TID = (3), instance = (f1c0-293c-20f017aa-2), location = (3, 26, 7), HS = (1)"));

  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"0.1", 0}, {"0.2", 1}, {"1.1", 2}, {"1.2", 3},          {"2.1", 0},
      {"2.4", 3}, {"3.1", 4}, {"3.4", 7}, {"4.1", kNoDeviceId}};
  for (const auto& [tid, id] : expected) EXPECT_EQ(AllocateAt(tid), id) << tid;
  EXPECT_EQ(AllocateAt("3.2.1"), 8);  // behind a hub: learned
}

// ---------------------------------------------------------------------------
// By serial number (mode 30).

TEST_F(DeviceIdTest, SerialNumbersGetIdsInOrderOfFirstAppearance) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4)};
  spec.models = {SinglePhone(), SinglePhone("anonymous")};
  spec.models[1].serial = "";
  spec.plugged = {Plugged("0.1", "single", "A"), Plugged("0.2", "single", "B"),
                  Plugged("0.3", "single", "A"), Plugged("0.4", "anonymous")};
  Load(spec);
  WriteSettings("[DEVICEID]\nMode=30\n");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_TRUE(log_.Contains("Overloaded Mode = (0x1e)"));
  const std::string hub = HubPaths().at(0);
  EXPECT_EQ(AllocateBySerial(hub, 1), 0);
  EXPECT_EQ(AllocateBySerial(hub, 2), 1);
  EXPECT_EQ(AllocateBySerial(hub, 3), 0);
  EXPECT_EQ(AllocateBySerial(hub, 4), kNoDeviceId);
  EXPECT_EQ(log_.Matching("Serial number ,device id mapping = <A,0>").size(), 2u);
  EXPECT_NE(log_.Lines().at(log_.Find("Serial number ,device id mapping = <B,1>")).find("|1|I]"),
            std::string::npos);
}

// The "usb" thread may still handle events between the stop of the device-ID
// manager and its own end: what it reports then is not learned, so the next
// start begins afresh.
TEST_F(DeviceIdTest, EventsBetweenStopAndStartAreNotLearned) {
  lab::LabSpec spec;
  spec.controllers = {Controller(4), Controller(4, 0x293A)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("0.1", "single", "A"), Plugged("0.2", "single", "B")};
  Load(spec);
  WriteSettings("[DEVICEID]\nMode=30\n");
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  const std::vector<std::string> hubs = HubPaths();
  mgr_.Uninit();
  EXPECT_EQ(mgr_.OnHubEvent(hubs[1], false), 0u);
  EXPECT_EQ(PortTid(hubs[1], 1), "");
  EXPECT_EQ(AllocateBySerial(hubs[0], 1), kNoDeviceId);  // serial A, learned by no one
  ASSERT_EQ(mgr_.Init(kIdModeFirstFree), kOk);
  EXPECT_EQ(AllocateBySerial(hubs[0], 2), 0);  // serial B is the first one of this start
}

}  // namespace
}  // namespace plx::test
