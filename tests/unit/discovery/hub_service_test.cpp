// Current Windows names its hub driver "USBHUB3", in upper case: the walk
// from a phone up to its hub must find an external hub (whose instance ID
// does not say "hub") by its service name in any letter case.
#include <gtest/gtest.h>

#include "discovery/usb_utility.h"
#include "lab_fixture.h"

namespace plx::test {
namespace {

class HubServiceTest : public LabTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HubServiceTest, PhoneBehindAnExternalHubFindsItsPort) {
  lab::LabSpec spec;
  spec.hubService = GetParam();
  spec.controllers = {Controller(4)};
  spec.controllers[0].hubs = {Hub(2)};
  spec.models = {SinglePhone()};
  spec.plugged = {Plugged("0.2.3", "single", "SN3")};
  Load(spec);
  const std::vector<std::string> hubs = HubPaths();
  ASSERT_EQ(hubs.size(), 2u);
  std::string parent;
  ASSERT_EQ(UsbUtility::GetParentHubPath(SinglePhonePath("SN3"), parent), kUsbOk);
  EXPECT_EQ(parent, hubs[1]);
  HubLocation location;
  ASSERT_EQ(UsbUtility::GetHubLocation(SinglePhonePath("SN3"), location), kUsbOk);
  EXPECT_EQ(location.hubPath, hubs[1]);
  EXPECT_EQ(location.port, 3);
}

INSTANTIATE_TEST_SUITE_P(Services, HubServiceTest, ::testing::Values("usbhub", "USBHUB3"));

}  // namespace
}  // namespace plx::test
