// Sessions end with their phone's removal, however few objects they made,
// and only their own reaping deletes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "session/session_iterator.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr uint32_t kDiagType = 21;
constexpr uint32_t kModemType = 3;
constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\npid_6500=21\n";

bool WaitFor(const LogTail& log, const std::string& text, size_t count = 1, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (log.Matching(text).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A model "X" of one mode (product ID 6400) with one interface, given as the
// interface's JSON and, when not empty, a raw configuration descriptor.
std::string OneInterfaceModel(const std::string& interface, const std::string& raw = "") {
  return R"({ "name": "X", "vendorId": "f1a0", "product": "X Phone", "serial": "X1",
              "modes": [ { "mode": 1, "productId": "6400", )" +
         (raw.empty() ? "" : "\"configDescriptor\": \"" + raw + "\", ") + R"("interfaces": [ )" +
         interface + " ] } ] }";
}

struct ObjectlessCase {
  const char* name;
  std::string model;
  const char* line;  // what the session logs for the interface, "" for nothing
};

void PrintTo(const ObjectlessCase& c, std::ostream* out) { *out << c.name; }

class ObjectlessPhoneTest : public LabTest, public ::testing::WithParamInterface<ObjectlessCase> {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }
};

// Pulled out, the phone's session goes; the next phone on that port is
// classified against its own descriptors and announced.
TEST_P(ObjectlessPhoneTest, SessionWithoutObjectsEndsAtItsRemoval) {
  const ObjectlessCase& c = GetParam();
  LoadLab(TwoModeLab(c.model, R"({ "port": "0.3", "model": "X", "mode": 1 })"));
  StartLibrary();
  DeviceRequest request = {0};
  DeviceStrings strings = {};
  for (int i = 0; i < 300 && Call(OP_GET_DEVICE_STRINGS, &request, &strings) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_STREQ(strings.pidText, "pid_6400");
  if (*c.line != '\0') {
    EXPECT_TRUE(WaitFor(log_, c.line));
  }

  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  EXPECT_TRUE(WaitFor(log_, "Session deleted"));
  EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_NO_DEVICE);

  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, nullptr), PLX_LAB_OK);
  HostMessages(2);
  std::vector<uint32_t> types = ArrivedTypes(0);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{kModemType, kDiagType}));
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_61fe");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ObjectlessPhoneTest,
    ::testing::Values(
        ObjectlessCase{"WatchedClassWithoutObject",
                       OneInterfaceModel(R"({ "number": 0, "class": "ff", "driver": "generic",
                           "classes": ["{F0F93469-A69A-490E-A830-4ABAECEA1AF6}"] })"),
                       "Unrecognized interface"},
        // The configuration declares interface 7 only; the function is
        // interface 0.
        ObjectlessCase{"NumberWithoutDescriptor",
                       OneInterfaceModel(R"({ "number": 0, "class": "ff", "driver": "diag",
                                              "classes": ["comport"] })",
                                         "09 02 12 00 01 01 00 80 fa 09 04 07 00 00 ff 00 00 00"),
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

class SessionLifetimeTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }
};

// Phones present at the start are made back to back, often within one tick
// (and on Windows' coarser tick all the more); each removal must end its own
// session and no other. The session lasts until both of its interfaces, the
// disk and the diagnostic port, are gone.
TEST_F(SessionLifetimeTest, ReapingNeverDeletesAnotherLiveSession) {
  // Twelve controllers of four ports keep each arrival's port scan short.
  constexpr int kControllers = 12;
  constexpr int kPorts = 4;
  constexpr int kPhones = kControllers * kPorts;
  std::string controllers;
  std::string plugged;
  std::vector<std::string> ports;
  for (int root = 0; root < kControllers; ++root) {
    controllers += std::string(root ? ", " : "") + R"({ "service": "usbehci", "slot": )" +
                   std::to_string(root + 1) + R"(, "ports": 4 })";
    for (int port = 1; port <= kPorts; ++port) {
      ports.push_back(std::to_string(root) + "." + std::to_string(port));
      plugged += std::string(plugged.empty() ? "" : ", ") + R"({ "port": ")" + ports.back() +
                 R"(", "model": "S", "mode": 1, "serial": "S)" + std::to_string(ports.size()) +
                 R"(" })";
    }
  }
  const std::string model = R"({ "name": "S", "vendorId": "f1a0", "product": "S Phone",
      "modes": [ { "mode": 1, "productId": "6500", "interfaces": [
        { "number": 0, "class": "08", "driver": "disk", "classes": ["disk"] },
        { "number": 1, "class": "ff", "text": "Diag", "driver": "diag",
          "classes": ["comport"] } ] } ] })";
  // A tick of Windows' coarseness: phones handled back to back share it.
  LoadLab(R"({ "tickStepMs": 16, "controllers": [ )" + controllers + R"( ], "models": [ )" + model +
          " ], \"plugged\": [ " + plugged + " ] }");
  StartLibrary();
  constexpr size_t kArrivals = 2 * kPhones;  // the disk and the diagnostic port of each
  ASSERT_EQ(HostMessages(kArrivals).size(), kArrivals);

  // Each reaping is done before the next phone goes: a reaping that took a
  // live session takes it from under its phone.
  size_t pulled = 0;
  for (auto port = ports.rbegin(); port != ports.rend(); ++port) {
    ASSERT_EQ(plx_lab_unplug(port->c_str()), PLX_LAB_OK);
    ASSERT_TRUE(WaitFor(log_, "Session deleted", ++pulled)) << *port;
  }
  std::map<uint16_t, int> removals;
  for (const HostMessage& message : HostMessages(2 * kArrivals)) {
    if (message.message == removal_) ++removals[message.deviceId];
  }
  EXPECT_EQ(removals.size(), static_cast<size_t>(kPhones));
  for (const auto& [deviceId, count] : removals) EXPECT_EQ(count, 2) << deviceId;
}

// A host call still holds the session when its phone leaves and comes back
// on the same port: the phone must get a session of its own, not the old one
// that the call's end then reaps under the new interfaces, losing their
// removals and leaving the phone's ID unanswered.
TEST_F(SessionLifetimeTest, PhoneBackWhileACallHoldsItsOldSessionKeepsItsNewOne) {
  LoadLab(TwoModeLab("", R"({ "port": "0.3", "model": "P1", "mode": 2 })"));
  StartLibrary();
  ASSERT_EQ(Callbacks(2).size(), 2u);
  SessionIterator call;  // a host call in flight on the phone
  ASSERT_TRUE(call.FindById(0));
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, nullptr), PLX_LAB_OK);
  const std::vector<NotifyRecord> back = Callbacks(6);
  ASSERT_EQ(back.size(), 6u);
  call.Release();
  ASSERT_TRUE(WaitFor(log_, "Session deleted"));

  const uint16_t id = back.back().deviceId;
  DeviceRequest request = {id};
  DeviceStrings strings = {};
  EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK) << "ID " << id;
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  const std::vector<NotifyRecord> all = Callbacks(8);
  ASSERT_EQ(all.size(), 8u) << "the second removals were not heard";
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_EQ(all[i].eventType, PLX_EVENT_REMOVAL);
    EXPECT_EQ(all[i].deviceId, id);
  }
}

}  // namespace
}  // namespace plx::test
