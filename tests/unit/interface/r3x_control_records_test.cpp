// The R3X control path's reply records, unpacked on their own: sizes come
// from the phone and may be anything, the caller's buffer may be empty.
#include "interface/r3x_control_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(R3xControlRecordsTest, UnpacksWithinTheReplyAndTheBuffer) {
  struct Case {
    const char* what;
    Bytes status;   // the status data after the transfer's count
    Bytes records;  // the reply read's data after the count
    size_t capacity;
    bool unpacked;
    Bytes out;
  };
  const Case cases[] = {
      {"an empty reply into no buffer", {0, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, 0, true, {}},
      {"two empty replies into no buffer",
       {0, 2, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       true,
       {}},
      {"one byte", {0, 1, 0, 1}, {0, 0, 0, 0, 0, 1, 0x55}, 1, true, {0x55}},
      {"a byte that does not fit", {0, 1, 0, 1}, {0, 0, 0, 0, 0, 1, 0x55}, 0, false, {}},
      {"a record past the reply", {0, 1, 0, 2}, {0, 0, 0, 0, 0, 2, 0x55}, 4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R3XControlRecords::Status status;
    ASSERT_TRUE(R3XControlRecords::ParseStatus(c.status, &status));
    Bytes out(c.capacity);
    uint32_t length = 0xFFFF;
    EXPECT_EQ(R3XControlRecords::Unpack(c.records, status, status.listed, out, &length),
              c.unpacked);
    if (c.unpacked) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.out);
    }
  }
}

}  // namespace
}  // namespace plx::test
