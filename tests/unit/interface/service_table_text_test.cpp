#include "interface/service_table_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {
namespace {

TEST(ServiceTableTextTest, PortsAreTheNumbersAfterEachMark) {
  struct Case {
    std::string text;
    std::vector<uint32_t> ports;
  };
  const Case cases[] = {
      {"#11000#11008", {11000, 11008}},
      {"", {}},
      {"#", {}},
      {"#abc#11006", {11006}},
      {"#0#65535#65536", {65535}},
      {"#1100011006", {}},  // far past any port, however many digits follow
      {"#99999999999999999999", {}},
      {"x11000 #8000,#11002", {8000, 11002}},
      {std::string("#110\0#11003", 11), {110, 11003}},  // NUL ends a number, not the table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceTableText::Ports(c.text.data(), c.text.size()), c.ports) << c.text;
  }
}

TEST(ServiceTableTextTest, LengthWordIsBigEndianAndBounded) {
  const uint8_t twelve[4] = {0, 0, 0, 12};
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ServiceTableText::DecodeLength(twelve), 12u);
  EXPECT_EQ(ServiceTableText::DecodeLength(huge), 0xFFFFFFFFu);
  EXPECT_EQ(ServiceTableText::BoundedLength(12), 12u);
  EXPECT_EQ(ServiceTableText::BoundedLength(0xFFFFFFFFu), ServiceTableText::kLimit);
}

}  // namespace
}  // namespace plx
