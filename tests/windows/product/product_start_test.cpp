// The product library through its entry on a machine without USB hubs (as
// under Wine): the start fails in the device-ID manager and says so.
#include <gtest/gtest.h>

#include "discovery/device_id_mgr.h"
#include "library_fixture.h"
#include "os/device_stack.h"

namespace plx::test {
namespace {

class ProductStartTest : public LibraryTest {};

TEST_F(ProductStartTest, StartWithoutHubsFailsInTheDeviceIdManager) {
  EXPECT_EQ(Start(), kIdMgrInitFailed);
  EXPECT_TRUE(log_.Contains("Initialize failed!"));
  EXPECT_NE(os::ActiveDevices(), nullptr);
  EXPECT_EQ(Call(OP_STOP, nullptr), 0u);
}

}  // namespace
}  // namespace plx::test
