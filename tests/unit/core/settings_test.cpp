/*
 * Checks how values are read from the settings file and turned into numbers. Each test writes a
 * whole file with the fixture's WriteSettings and then asks the Supervisor's Settings for single
 * keys, with no start of the library; the last test calls the conversion alone.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/supervisor.h"
#include "library_fixture.h"

namespace plx::test {
namespace {

class SettingsTest : public LibraryTest {
 protected:
  Settings& settings() { return Supervisor::Instance().GetSettings(); }
};

TEST_F(SettingsTest, ValueRules) {
  WriteSettings(
      "[S]\r\n"
      "comment = 12 ; the port\r\n"
      "only = ;nothing\r\n"
      "empty =\r\n"
      "hex = 0x1F\r\n"
      "negative =  -42abc\r\n"
      "words = abc\r\n"
      "long = " +
      std::string(300, 'v') + "\r\n");
  // A value that is only a comment counts as found and empty, while a key with nothing after the
  // "=" counts as not found. Texts are cut at 255 characters, and numbers stop at the first
  // character that does not fit, so "0x1F" gives 0.
  const struct {
    const char* key;
    Result stringResult;
    std::string text;
    Result intResult;
    int32_t number;
  } cases[] = {
      {"comment", kOk, "12", kOk, 12},
      {"only", kOk, "", kOk, 0},
      {"empty", kNotFound, "", kNotFound, -7},
      {"missing", kNotFound, "", kNotFound, -7},
      {"hex", kOk, "0x1F", kOk, 0},
      {"negative", kOk, "-42abc", kOk, -42},
      {"words", kOk, "abc", kOk, 0},
      {"long", kOk, std::string(255, 'v'), kOk, 0},
  };
  for (const auto& c : cases) {
    // The start values show the difference on a missing key: GetString empties its output, GetInt
    // leaves the -7 alone.
    std::string text = "stale";
    EXPECT_EQ(settings().GetString("S", c.key, text), c.stringResult) << c.key;
    EXPECT_EQ(text, c.text) << c.key;
    int32_t number = -7;
    EXPECT_EQ(settings().GetInt("S", c.key, number), c.intResult) << c.key;
    EXPECT_EQ(number, c.number) << c.key;
  }
}

TEST_F(SettingsTest, DefaultsApplyOnlyWhenNotFound) {
  WriteSettings("[DELAY_TIMER]\n5=300\n");
  int32_t value = 0;
  EXPECT_EQ(settings().GetIntDefault("DELAY_TIMER", "5", 2000, value), kOk);
  EXPECT_EQ(value, 300);
  EXPECT_EQ(settings().GetIntDefault("DELAY_TIMER", "pid_1234.5", 0, value), kOk);
  EXPECT_EQ(value, 0);
  // A missing section is treated like a missing key: the default is used and the result is still
  // kOk.
  EXPECT_EQ(settings().GetIntDefault("NO_SECTION", "5", 2000, value), kOk);
  EXPECT_EQ(value, 2000);
}

TEST_F(SettingsTest, FileIsReadOnEveryCall) {
  WriteSettings("[DEVICEID]\nMode=2\n");
  int32_t mode = 0;
  ASSERT_EQ(settings().GetInt("DEVICEID", "Mode", mode), kOk);
  EXPECT_EQ(mode, 2);
  WriteSettings("[deviceid]\nmode = 30\n");  // sections and keys ignore case
  ASSERT_EQ(settings().GetInt("DEVICEID", "Mode", mode), kOk);
  EXPECT_EQ(mode, 30);
  WriteSettings("");
  EXPECT_EQ(settings().GetInt("DEVICEID", "Mode", mode), kNotFound);
}

TEST(SettingsConversion, DecimalLikeTheSettingsRead) {
  EXPECT_EQ(Settings::ToInt("  +17x"), 17);
  EXPECT_EQ(Settings::ToInt("-"), 0);
  // Numbers too large for 32 bits stop at the limit instead of wrapping.
  EXPECT_EQ(Settings::ToInt("99999999999"), 2147483647);
  EXPECT_EQ(Settings::ToInt("-99999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace plx::test
