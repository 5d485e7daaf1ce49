// The lab's millisecond tick, which the port's TickCount reads on a lab
// build, in fine and in coarse steps.
#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kWindowsTimerStepMs = 16;

// Gives the smallest advance between successive readings. Equal readings are skipped, so a tick
// that stands at 32 and then jumps to 48 yields 16. A tick that never moves yields 0xFFFFFFFF,
// which passes an "at least" check but fails a "less than" one.
uint32_t StepsSeen(uint32_t (*tick)(), int samples) {
  uint32_t finest = 0xFFFFFFFF;
  uint32_t last = tick();
  for (int i = 0; i < samples; ++i) {
    uint32_t now = tick();
    if (now != last) finest = std::min(finest, now - last);
    last = now;
    os::Sleep(1);
  }
  return finest;
}

class LabClockTest : public ::testing::Test {
 protected:
  // The lab is shared between tests, so a step left set would carry over into later ones. TearDown
  // also runs when an ASSERT has ended the test early.
  void TearDown() override { SharedLab().SetTickStep(0); }
};

TEST_F(LabClockTest, PortTickMovesInTheLabsSteps) {
  SharedLab().SetTickStep(kWindowsTimerStepMs);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(os::TickCount() % kWindowsTimerStepMs, 0u);
    os::Sleep(1);
  }
  EXPECT_GE(StepsSeen(&os::TickCount, 60), kWindowsTimerStepMs);
  SharedLab().SetTickStep(0);
  EXPECT_LT(StepsSeen(&os::TickCount, 60), kWindowsTimerStepMs);
}

TEST_F(LabClockTest, LabFileSetsTheStepAndEachLoadAnew) {
  std::string error;
  auto coarse = LabFileParser::ParseText(R"({ "tickStepMs": 16 })", &error);
  ASSERT_TRUE(coarse) << error;
  SharedLab().Load(*coarse);
  EXPECT_GE(StepsSeen(&os::TickCount, 40), kWindowsTimerStepMs);
  // The second load must replace the coarse step, not keep it from the first.
  SharedLab().Load(DefaultLabSpec());
  EXPECT_LT(StepsSeen(&os::TickCount, 60), kWindowsTimerStepMs);
  EXPECT_FALSE(LabFileParser::ParseText(R"({ "tickStepMs": 1001 })", &error));
  EXPECT_NE(error.find("/tickStepMs"), std::string::npos) << error;
}

}  // namespace
}  // namespace plx::lab::testing
