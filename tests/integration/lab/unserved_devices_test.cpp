// Devices present that got no session are listed with their reason, so that
// a refused phone never looks like an empty port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "os/device_stack.h"
#include "plx/plx_lab.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr char kServed[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";
constexpr char kNoVendor[] = "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";
constexpr char kPort[] = "0.3";

class UnservedDevicesTest : public LabTest {
 protected:
  std::vector<UnservedEntry> Unserved(uint32_t* result = nullptr) {
    std::vector<UnservedEntry> entries(8);
    UnservedListRequest request{static_cast<uint32_t>(entries.size()), entries.data()};
    UnservedList list{};
    const uint32_t code = Call(OPX_GET_UNSERVED, &request, &list);
    if (result != nullptr) *result = code;
    entries.resize(std::min<size_t>(list.count, entries.size()));
    return entries;
  }

  void PlugAndWait() {
    log_.Mark();
    ASSERT_EQ(plx_lab_plug(kPort, "P1", 2, nullptr), PLX_LAB_OK);
    ASSERT_EQ(plx_lab_wait_idle(3000), PLX_LAB_OK);
    // Both interfaces' arrivals have been handled once the list has both.
    for (int i = 0; i < 300 && (Unserved().empty() || Unserved()[0].interfaces < 2); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

struct Refusal {
  const char* name;
  const char* settings;
  uint32_t hubRequest;  // fails on the phone's port; 0 for none
  uint32_t reason;
  bool described;  // its vendor and product are known
};

class UnservedReasonTest : public UnservedDevicesTest,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(UnservedReasonTest, RefusedPhoneIsListedWithItsReasonUntilItLeaves) {
  const Refusal& refusal = GetParam();
  LoadLab(kTwoModeLab);
  WriteSettings(refusal.settings);
  if (refusal.hubRequest != 0) {
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_REQUEST, kPort, refusal.hubRequest, 0),
              PLX_LAB_OK);
  }
  StartLibrary();
  PlugAndWait();
  const std::vector<UnservedEntry> unserved = Unserved();
  ASSERT_EQ(unserved.size(), 1u);
  const UnservedEntry& entry = unserved[0];
  EXPECT_EQ(entry.reason, refusal.reason);
  EXPECT_EQ(entry.interfaces, 2u);
  EXPECT_NE(std::string(entry.path).find("vid_f1a0&pid_61fe"), std::string::npos) << entry.path;
  EXPECT_EQ(entry.vendorId, refusal.described ? 0xf1a0 : 0);
  EXPECT_EQ(entry.productId, refusal.described ? 0x61fe : 0);
  if (refusal.reason != PLX_UNSERVED_TOPOLOGY) {
    EXPECT_EQ(entry.port, 3u);
    EXPECT_NE(std::string(entry.tid), "");
  }
  const size_t warnings =
      log_.Matching(std::string("Vendor vid_f1a0 is not served: no session for (") + entry.tid +
                    ")")
          .size();
  EXPECT_EQ(warnings, refusal.reason == PLX_UNSERVED_VENDOR ? 1u : 0u) << "once per phone";
  EXPECT_TRUE(HostMessages(1, 200).empty()) << "no session, nothing told";

  ASSERT_EQ(plx_lab_unplug(kPort), PLX_LAB_OK);
  for (int i = 0; i < 300 && !Unserved().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Unserved().empty()) << "a device that left is no longer listed";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, UnservedReasonTest,
    ::testing::Values(Refusal{"VendorNotServed", kNoVendor, 0, PLX_UNSERVED_VENDOR, true},
                      Refusal{"DescriptorsNotRead", kServed,
                              os::kIoctlUsbGetDescriptorFromNodeConnection,
                              PLX_UNSERVED_DESCRIPTORS, false},
                      Refusal{"PortNotFound", kServed, os::kIoctlUsbGetNodeConnectionDriverkeyName,
                              PLX_UNSERVED_TOPOLOGY, false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(UnservedDevicesTest, ServedPhonesAreNotListedAndTheListKeepsItsCapacity) {
  LoadLab(TwoModeLab("", R"({ "port": "0.1", "model": "P1", "mode": 2 },
                             { "port": "0.4", "model": "P1", "mode": 2, "serial": "OTHER" })"));
  WriteSettings(kNoVendor);
  StartLibrary();
  for (int i = 0; i < 300 && Unserved().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Unserved().size(), 2u);

  UnservedEntry one{};
  UnservedListRequest small{1, &one};
  UnservedList list{};
  EXPECT_EQ(Call(OPX_GET_UNSERVED, &small, &list), PLX_RESULT_CAPACITY);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(one.reason, static_cast<uint32_t>(PLX_UNSERVED_VENDOR));
  UnservedListRequest none{0, nullptr};
  EXPECT_EQ(Call(OPX_GET_UNSERVED, &none, &list), PLX_RESULT_CAPACITY);
  UnservedListRequest broken{1, nullptr};
  EXPECT_EQ(Call(OPX_GET_UNSERVED, &broken, &list), PLX_RESULT_NULL_INPUT);
  EXPECT_EQ(Call(OPX_GET_UNSERVED, nullptr, &list), PLX_RESULT_NULL_INPUT);

  // The same phones, served: none is listed.
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  WriteSettings(kServed);
  StartLibrary();
  ASSERT_EQ(HostMessages(4).size(), 4u);
  EXPECT_TRUE(Unserved().empty());
}

}  // namespace
}  // namespace plx::test
