// The three switch requests byte by byte, and reading the pass-through
// record the storage driver hands back.
#include "interface/storage_switch_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace plx::test {
namespace {

// The bytes of a request that are not zero, by offset.
template <size_t N>
std::map<size_t, uint8_t> NonZero(const std::array<uint8_t, N>& bytes) {
  std::map<size_t, uint8_t> set;
  for (size_t i = 0; i < N; ++i) {
    if (bytes[i] != 0) set[i] = bytes[i];
  }
  return set;
}

// SCSI_PASS_THROUGH: Length 44, CdbLength 13, DataIn 1, TimeOutValue 5, the
// CDB 0xD6 with the mode in its byte 10, all else zero.
TEST(ScsiSwitchRequestTest, RecordCarriesTheVendorCommandAndTheModeByte) {
  struct Case {
    uint32_t mode;
    uint8_t modeByte;  // CDB byte 10, record byte 38
  };
  constexpr Case kCases[] = {{1, 0}, {2, 2}, {0, 0}, {5, 5}, {0x1FF, 0xFF}};
  for (const Case& c : kCases) {
    std::map<size_t, uint8_t> expected = {{0, 44}, {6, 13}, {8, 1}, {16, 5}, {28, 0xD6}};
    if (c.modeByte != 0) expected[38] = c.modeByte;
    EXPECT_EQ(NonZero(MakeScsiSwitchRequest(c.mode)), expected) << c.mode;
  }
}

// Bytes 12 to 15: the mode's low byte as a word; byte 16: 1.
TEST(ImagingSwitchRequestTest, RecordCarriesTheModesLowByteAndTheFlag) {
  struct Case {
    uint32_t mode;
    uint8_t modeByte;
  };
  constexpr Case kCases[] = {{2, 2}, {0x1234, 0x34}, {0xFFFFFF00, 0}, {0xFF, 0xFF}};
  for (const Case& c : kCases) {
    std::map<size_t, uint8_t> expected = {{16, 1}};
    if (c.modeByte != 0) expected[12] = c.modeByte;
    EXPECT_EQ(NonZero(MakeImagingSwitchRequest(c.mode)), expected) << c.mode;
  }
}

// The path in 260 single-byte characters: zero-filled when shorter, cut
// without a terminator when longer. The whole mode at 272; zeros around.
TEST(ServiceRequestTest, PathIsZeroFilledOrCutAndTheModeIsWhole) {
  struct Case {
    size_t pathLength;
    size_t pathBytes;  // the path's characters in the record
  };
  constexpr Case kCases[] = {{0, 0}, {10, 10}, {259, 259}, {260, 260}, {400, 260}};
  for (const Case& c : kCases) {
    const ServiceRecord record = MakeServiceRequest(std::string(c.pathLength, 'p'), 0xA1B2C3D4);
    std::map<size_t, uint8_t> expected = {
        {4, 3}, {272, 0xD4}, {273, 0xC3}, {274, 0xB2}, {275, 0xA1}};
    for (size_t i = 0; i < c.pathBytes; ++i) expected[12 + i] = 'p';
    EXPECT_EQ(NonZero(record), expected) << c.pathLength;
  }
}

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
