#include "command/field_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> fields;  // the first fields read, in order
};

TEST(FieldReaderTest, SplitsFieldsEndedByBars) {
  const SplitCase cases[] = {
      {"ABC|1|2|", {"ABC", "1", "2", ""}},
      // A last field without its bar reads as empty, and so does every later one.
      {"ABC|1|2", {"ABC", "1", "", ""}},
      {"no bar at all", {"", "", ""}},
      {"", {"", ""}},
      {"\"quoted\"|in\"side|\"\"|", {"quoted", "inside", "", ""}},
      {"||x|", {"", "", "x", ""}},
      // Text after the last bar is never a field.
      {"a|b|trailing", {"a", "b", "", ""}},
  };
  for (const SplitCase& c : cases) {
    FieldReader reader(c.line);
    for (const std::string& expected : c.fields) EXPECT_EQ(reader.NextText(), expected) << c.line;
  }
}

TEST(FieldReaderTest, ReadsDecimalColumns) {
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},
      {"  -17x", -17},
      {"+5", 5},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"\t12 34", 12},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
      {"007", 7},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(FieldReader::Decimal(text), value) << text;
}

TEST(FieldReaderTest, ReadsHexadecimalColumns) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"4b", 0x4B},
      {"0x4B", 0x4B},
      {"0X1f", 0x1F},
      {" 10", 0x10},
      {"", 0},
      {"zz", 0},
      {"0x", 0},
      {"0xg", 0},
      {"ffffffff", 0xFFFFFFFF},
      {"123456789", 0xFFFFFFFF},
      {"-1", 0xFFFFFFFF},
      {"12g4", 0x12},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(FieldReader::Hex(text), value) << text;
}

}  // namespace
}  // namespace plx
