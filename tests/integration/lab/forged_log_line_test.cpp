#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

// What a phone of that product string would make the log show as a line of
// its own.
constexpr char kForgedText[] = "Session deleted";

// A phone whose USB product string holds CR LF and a line of the library's
// own form after them.
std::string PhoneWithForgingProduct() {
  return R"({ "models": [ { "name": "F", "vendorId": "f1a0",
      "product": "F1\r\n14:03:27 [gc|1|E] gc+42: Session deleted", "serial": "F1",
      "modes": [ { "mode": 1, "productId": "6400", "interfaces": [
        { "number": 0, "class": "ff", "text": "Port", "driver": "diag", "classes": ["comport"] }
      ] } ] } ], "plugged": [ { "port": "0.1", "model": "F", "mode": 1 } ] })";
}

class ForgedLogLineTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6400=21\n");
  }
};

// Regression: the phone's CR LF started a new line in plx_core.log that read
// like the library's own.
TEST_F(ForgedLogLineTest, PhoneProductStringCannotForgeALogLine) {
  LoadLab(PhoneWithForgingProduct());
  StartLibrary();
  ASSERT_EQ(HostMessages(1).size(), 1u);
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);

  EXPECT_TRUE(log_.Contains("Product string = (F1\\r\\n14:03:27 [gc|1|E] gc+42: Session deleted)"));
  // Every line is one the library wrote: time, bracket, tag and line number.
  const std::regex head(R"(^\d\d:\d\d:\d\d \[[^\]]+\|[IWEA]\] [a-z_]+\+\d+: .*$)");
  for (const std::string& line : log_.Lines()) {
    EXPECT_TRUE(std::regex_match(line, head)) << line;
    EXPECT_NE(LineText(line).rfind(kForgedText, 0), 0u) << line;
  }
}

}  // namespace
}  // namespace plx::test
