// The extension operations through the entry, on machines with companion
// controllers and hubs nested two deep.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr char kSettings[] = "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_61fe.Diag=21\n";

// examples/labs/companion_controllers.json with P1 phones plugged: four
// controllers (three companions and an EHCI one at slot 29 function 7, whose
// port 4 has a 7-port hub with a 4-port hub on its port 7).
std::string CompanionLab(const std::string& plugged) {
  std::string lab = ReadExample("companion_controllers.json");
  lab.insert(lab.rfind('}'), std::string(",\n\"models\": [ ") + kP1Model + " ],\n\"plugged\": [ " +
                                 plugged + " ]\n");
  return lab;
}

std::string Phone(const std::string& port, const std::string& serial) {
  return "{ \"port\": \"" + port + "\", \"model\": \"P1\", \"mode\": 2, \"serial\": \"" + serial +
         "\" }";
}

class TopologyOperationsTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }

  std::vector<HubEntry> Hubs(uint32_t capacity, uint32_t& result, uint32_t& count) {
    std::vector<HubEntry> entries(capacity);
    HubListRequest request = {capacity, capacity ? entries.data() : nullptr};
    HubList list = {};
    result = Call(OPX_GET_HUBS, &request, &list);
    count = list.count;
    return entries;
  }

  std::map<std::string, HubEntry> HubsByTid() {
    uint32_t result = 0;
    uint32_t count = 0;
    std::map<std::string, HubEntry> byTid;
    for (const HubEntry& hub : Hubs(16, result, count)) {
      if (hub.tid[0] != '\0') byTid[hub.tid] = hub;
    }
    EXPECT_EQ(result, PLX_RESULT_OK);
    EXPECT_EQ(byTid.size(), count);
    return byTid;
  }

  // The start-up report is done when the library says so; the bound only
  // keeps a broken library from hanging the test.
  DeviceList DevicesOnceTold() {
    DeviceList list = {};
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(Call(OPX_GET_DEVICES, nullptr, &list), PLX_RESULT_OK);
      if (list.flags & PLX_DEVICES_STARTUP_TOLD) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return list;
  }

  std::vector<uint16_t> Ids(const DeviceList& list) {
    return {list.deviceIds, list.deviceIds + list.count};
  }
};

TEST_F(TopologyOperationsTest, CodesOutsideTheTablesGiveUnknownOpcode) {
  StartLibrary();
  const uint32_t codes[] = {0x10000002, 0x10000008, 0x1FFFFFFF, 0x20000004,
                            0x2FFFFFFF, 0x30000000, 0x00000002};
  for (uint32_t code : codes) {
    ResultRecord record = {0xEEEEEEEE};
    EXPECT_EQ(Call(static_cast<int32_t>(code), nullptr, &record), PLX_RESULT_UNKNOWN_OPCODE)
        << std::hex << code;
    EXPECT_EQ(record.result, PLX_RESULT_UNKNOWN_OPCODE);
  }
}

TEST_F(TopologyOperationsTest, HubsOfCompanionControllersAndNestedHubs) {
  LoadLab(CompanionLab(Phone("2.4.7.3", "A")));
  StartLibrary();
  const std::map<std::string, HubEntry> hubs = HubsByTid();
  ASSERT_EQ(hubs.size(), 6u);  // four root hubs and two external ones
  std::map<std::string, int> roots;
  for (const auto& [tid, hub] : hubs) {
    if (hub.parentTid[0] == '\0') {
      EXPECT_EQ(hub.parentPort, 0u) << tid;
      EXPECT_EQ(tid.find('.'), std::string::npos) << tid;
      ++roots[hub.controller];
      continue;
    }
    // Every external hub hangs on a listed hub, under its controller.
    ASSERT_TRUE(hubs.contains(hub.parentTid)) << tid;
    const HubEntry& parent = hubs.at(hub.parentTid);
    EXPECT_EQ(tid, std::string(hub.parentTid) + "." + std::to_string(hub.parentPort));
    EXPECT_STREQ(hub.controller, parent.controller) << tid;
  }
  EXPECT_EQ(roots.size(), 4u);  // one root hub per controller, each its own
  // The 7-port hub and the 4-port hub below it, under the EHCI controller.
  const HubEntry* nested = nullptr;
  for (const auto& [tid, hub] : hubs) {
    if (hub.portCount == 4 && hub.parentPort == 7) nested = &hub;
  }
  ASSERT_NE(nested, nullptr);
  const HubEntry& middle = hubs.at(nested->parentTid);
  EXPECT_EQ(middle.portCount, 7u);
  EXPECT_EQ(middle.parentPort, 4u);
  const HubEntry& root = hubs.at(middle.parentTid);
  EXPECT_EQ(root.portCount, 4u);
  EXPECT_NE(std::string(root.controller).find("dev_293a"), std::string::npos) << root.controller;
  EXPECT_NE(std::string(nested->path).find("{f18a0e88-c30c-11d0-8815-00a0c906bed8}"),
            std::string::npos);
}

TEST_F(TopologyOperationsTest, DeviceTopologyNamesItsHubAndPort) {
  LoadLab(CompanionLab(Phone("2.4.7.3", "A") + ", " + Phone("0.2", "B")));
  StartLibrary();
  const DeviceList list = DevicesOnceTold();
  ASSERT_EQ(Ids(list), (std::vector<uint16_t>{0, 1}));
  const std::map<std::string, HubEntry> hubs = HubsByTid();
  std::map<uint32_t, std::string> portCountOfHub;
  for (uint16_t id : Ids(list)) {
    DeviceRequest request = {id};
    DeviceTopology topology = {};
    ASSERT_EQ(Call(OPX_GET_DEVICE_TOPOLOGY, &request, &topology), PLX_RESULT_OK);
    ASSERT_TRUE(hubs.contains(topology.hubTid)) << topology.hubTid;
    const HubEntry& hub = hubs.at(topology.hubTid);
    EXPECT_STREQ(topology.hubPath, hub.path);
    EXPECT_EQ(topology.tid, std::string(topology.hubTid) + "." + std::to_string(topology.port));
    portCountOfHub[topology.port] = topology.hubTid;
  }
  // One phone on port 3 of the nested 4-port hub, one on port 2 of a root hub.
  ASSERT_EQ(portCountOfHub.size(), 2u);
  EXPECT_EQ(hubs.at(portCountOfHub[3]).parentPort, 7u);
  EXPECT_EQ(hubs.at(portCountOfHub[2]).parentTid[0], '\0');
}

TEST_F(TopologyOperationsTest, RefusedRequests) {
  LoadLab(CompanionLab(Phone("0.1", "A")));
  StartLibrary();
  DevicesOnceTold();
  uint32_t result = 0;
  uint32_t count = 0;
  const std::vector<HubEntry> two = Hubs(2, result, count);
  EXPECT_EQ(result, PLX_RESULT_CAPACITY);
  EXPECT_EQ(count, 6u);
  EXPECT_STRNE(two[1].tid, "");
  Hubs(0, result, count);  // asks only how many
  EXPECT_EQ(result, PLX_RESULT_CAPACITY);
  EXPECT_EQ(count, 6u);

  HubListRequest nullEntries = {4, nullptr};
  struct Case {
    int32_t opcode;
    void* input;
    uint32_t expected;
  };
  DeviceRequest absent = {7};
  DeviceRequest large = {PLX_NO_DEVICE_ID};
  const Case cases[] = {
      {OPX_GET_HUBS, nullptr, PLX_RESULT_NULL_INPUT},
      {OPX_GET_HUBS, &nullEntries, PLX_RESULT_NULL_INPUT},
      {OPX_GET_DEVICE_TOPOLOGY, nullptr, PLX_RESULT_NULL_INPUT},
      {OPX_GET_DEVICE_TOPOLOGY, &absent, PLX_RESULT_NO_DEVICE},
      {OPX_GET_DEVICE_TOPOLOGY, &large, PLX_RESULT_NO_DEVICE},
  };
  for (const Case& c : cases) {
    DeviceTopology output = {};
    EXPECT_EQ(Call(c.opcode, c.input, &output), c.expected) << std::hex << c.opcode;
    EXPECT_EQ(output.result, c.expected);
    EXPECT_STREQ(output.tid, "");
  }
}

TEST_F(TopologyOperationsTest, DeviceListFollowsArrivalsAndRemovals) {
  DeviceList before = {};
  ASSERT_EQ(Call(OPX_GET_DEVICES, nullptr, &before), PLX_RESULT_OK);
  EXPECT_EQ(before.flags, 0u);  // not started: nothing told
  EXPECT_EQ(before.count, 0u);

  LoadLab(TwoModeLab("", Phone("0.1", "A") + ", " + Phone("0.2.3", "B")));
  StartLibrary();
  EXPECT_EQ(Ids(DevicesOnceTold()), (std::vector<uint16_t>{0, 1}));
  // Every start-up arrival was posted before the flag was set.
  HostMessages(0, 0);
  EXPECT_EQ(ArrivedTypes(0), std::vector<uint32_t>{21});
  EXPECT_EQ(ArrivedTypes(1), std::vector<uint32_t>{21});

  DeviceRequest first = {0};
  DeviceTopology topology = {};
  ASSERT_EQ(Call(OPX_GET_DEVICE_TOPOLOGY, &first, &topology), PLX_RESULT_OK);
  const std::string port = topology.tid;
  ASSERT_EQ(plx_lab_unplug(port == "0.1" ? "0.1" : "0.2.3"), PLX_LAB_OK);
  EXPECT_EQ(Ids(DevicesOnceTold()), std::vector<uint16_t>{1});
  EXPECT_EQ(Call(OPX_GET_DEVICE_TOPOLOGY, &first, &topology), PLX_RESULT_NO_DEVICE);

  ASSERT_EQ(plx_lab_plug("0.4", "P1", 2, "C"), PLX_LAB_OK);
  EXPECT_EQ(Ids(DevicesOnceTold()), (std::vector<uint16_t>{0, 1}));
  ASSERT_EQ(Call(OPX_GET_DEVICE_TOPOLOGY, &first, &topology), PLX_RESULT_OK);
  EXPECT_EQ(topology.port, 4u);

  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  DeviceList after = {};
  ASSERT_EQ(Call(OPX_GET_DEVICES, nullptr, &after), PLX_RESULT_OK);
  EXPECT_EQ(after.flags, 0u);
  EXPECT_EQ(after.count, 0u);
}

}  // namespace
}  // namespace plx::test
