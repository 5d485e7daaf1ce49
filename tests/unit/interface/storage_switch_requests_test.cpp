// Reading the pass-through record the storage driver hands back.
#include "interface/storage_switch_requests.h"

#include <gtest/gtest.h>

namespace plx::test {
namespace {

// A record whose status byte the driver never reached still holds the
// request's own 0, which must not pass for GOOD.
TEST(ScsiReplyStatusTest, RecordEndingBeforeTheStatusCarriesNone) {
  const ScsiPassThrough reply = MakeScsiSwitchRequest(2);
  uint8_t status = 0xEE;
  EXPECT_FALSE(ScsiReplyStatus(reply, 0, &status));
  EXPECT_FALSE(ScsiReplyStatus(reply, kScsiStatusOffset, &status));
  EXPECT_EQ(0xEE, status);
}

TEST(ScsiReplyStatusTest, StatusWrittenBackIsRead) {
  ScsiPassThrough reply = MakeScsiSwitchRequest(2);
  reply[kScsiStatusOffset] = 2;  // CHECK CONDITION
  uint8_t status = 0;
  ASSERT_TRUE(ScsiReplyStatus(reply, kScsiPassThroughSize, &status));
  EXPECT_EQ(2, status);
  reply[kScsiStatusOffset] = 0;
  ASSERT_TRUE(ScsiReplyStatus(reply, kScsiStatusOffset + 1, &status));
  EXPECT_EQ(0, status);
}

// The count is the driver's word: one past the record reads no further.
TEST(ScsiReplyStatusTest, CountPastTheRecordReadsOnlyTheStatus) {
  ScsiPassThrough reply{};
  reply[kScsiStatusOffset] = 8;  // BUSY
  uint8_t status = 0;
  ASSERT_TRUE(ScsiReplyStatus(reply, 0xFFFFFFFF, &status));
  EXPECT_EQ(8, status);
}

}  // namespace
}  // namespace plx::test
