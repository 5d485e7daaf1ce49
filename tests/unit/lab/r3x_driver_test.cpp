// The R3X driver and the test-command firmware behind it: the three I/O
// controls as the library sends them, the replies in each framing, and the
// control path's status, reply records and late replies.
#include "lab/drivers/r3x_driver.h"

#include <algorithm>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

constexpr uint8_t kBulkR3x = 0;      // bulk pipes, bInterfaceProtocol 0: R3X framing
constexpr uint8_t kControlDadu = 1;  // no endpoints, subclass 3, bInterfaceProtocol 1: DADU
constexpr uint8_t kBulkNamed = 2;    // bInterfaceProtocol 5, the framing named in the file

// Opcodes of the firmware's table (kCommands).
constexpr char kCommands[] = R"("testCommands": [
    { "opcode": "0042", "reply": "AA BB" },
    { "opcode": "0043", "echo": true },
    { "opcode": "0044", "reply": "00 01 02 03 04 05 06 07 08 09" },
    { "opcode": "1234", "reply": "55" },
    { "opcode": "0010", "reply": "01 02", "polls": 2 },
    { "opcode": "0011", "reply": "55", "error": true },
    { "opcode": "0012", "status": "81" },
    { "opcode": "0013", "reply": "55", "silent": true } ])";

std::string R3xLab() {
  return std::string(R"({ "models": [ { "name": "T1", "vendorId": "f1a0", "modes": [
      { "mode": 2, "productId": "6402", "interfaces": [
        { "number": 0, "class": "ff", "protocol": "00", "driver": "r3x", "classes": ["r3x"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ], )") +
         kCommands + R"( },
        { "number": 1, "class": "ff", "subclass": "03", "protocol": "01", "driver": "r3x",
          "classes": ["r3x"], )" +
         kCommands + R"( },
        { "number": 2, "class": "ff", "protocol": "05", "framing": "dadu", "driver": "r3x",
          "classes": ["r3x"], "endpoints": [ { "address": "82" }, { "address": "02" } ], )" +
         kCommands + R"( } ] } ] } ] })";
}

struct Outcome {
  bool started = false;  // the call's own result
  uint32_t error = 0;    // its last error when it failed
  bool signalled = false;
  uint32_t bytes = 0;  // from the overlapped result
};

class R3xDriverTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    std::string error;
    auto spec = LabFileParser::ParseText(R3xLab(), &error);
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
    ASSERT_EQ(lab.Plug("0.3", "T1", 2, ""), LabError::kOk);
    for (uint8_t number : {kBulkR3x, kControlDadu, kBulkNamed}) {
      handles_[number] = Open(PathOf(number), os::kFileFlagOverlapped);
      ASSERT_NE(handles_[number], nullptr);
    }
  }

  void TearDown() override {
    for (os::DeviceHandle handle : handles_) lab.CloseDevice(handle);
  }

  std::string PathOf(uint8_t number) {
    const std::string part = "mi_0" + std::to_string(number);
    for (const std::string& path : Paths(*InterfaceClassByName("r3x")))
      if (ToLower(path).find(part) != std::string::npos) return path;
    return {};
  }

  Outcome Run(uint8_t number, uint32_t code, const Bytes& in, uint32_t outSize) {
    out_.assign(outSize, 0xEE);
    overlapped_.event = event_.get();
    os::SetEvent(event_.get());
    Outcome outcome;
    uint32_t returned = 0;
    outcome.started =
        lab.IoControl(handles_[number], code, in.data(), static_cast<uint32_t>(in.size()),
                      out_.data(), outSize, &returned, &overlapped_);
    if (!outcome.started) outcome.error = os::LastError();
    if (!outcome.started && outcome.error != os::kErrorIoPending) return outcome;
    outcome.signalled = os::WaitForEvent(event_.get(), 0) == os::WaitResult::kSignaled;
    if (outcome.signalled &&
        !lab.GetOverlappedResult(handles_[number], &overlapped_, &outcome.bytes, false)) {
      outcome.error = os::LastError();
    }
    return outcome;
  }

  void BulkWrite(uint8_t number, const Bytes& frame) {
    Bytes in = {0x02, 0, 0, 0, 0};
    PutLe32(&in[1], static_cast<uint32_t>(frame.size()));
    in.insert(in.end(), frame.begin(), frame.end());
    in.push_back(0);
    Outcome outcome = Run(number, R3xDriver::kIoctlBulkWrite, in, 0);
    ASSERT_TRUE(outcome.started && outcome.signalled && outcome.error == 0) << outcome.error;
  }

  // The data of a bulk read that completes, after its count.
  Bytes BulkRead(uint8_t number, uint32_t wanted) {
    Bytes in = {0x02, 0, 0, 0, 0};
    PutLe32(&in[1], wanted);
    Outcome outcome = Run(number, R3xDriver::kIoctlBulkRead, in, 4102);
    EXPECT_TRUE(outcome.signalled && outcome.error == 0) << outcome.error;
    if (outcome.bytes < 4) return {};
    EXPECT_EQ(GetLe32(out_.data()), outcome.bytes - 4);
    return Bytes(out_.begin() + 4, out_.begin() + outcome.bytes);
  }

  static Bytes Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length) {
    Bytes setup(8, 0);
    setup[0] = type;
    setup[1] = request;
    PutLe16(&setup[2], value);
    PutLe16(&setup[4], index);
    PutLe16(&setup[6], length);
    return setup;
  }

  void CommandWrite(const Bytes& frame) {
    Bytes in = Setup(0x41, 2, 0, kControlDadu, static_cast<uint16_t>(frame.size()));
    in.insert(in.end(), frame.begin(), frame.end());
    Outcome outcome = Run(kControlDadu, R3xDriver::kIoctlControl, in, 5);
    ASSERT_TRUE(outcome.signalled && outcome.error == 0) << outcome.error;
    ASSERT_EQ(outcome.bytes, 4u);
    EXPECT_EQ(GetLe32(out_.data()), frame.size());
  }

  // The IN data of a control request that completes, after its count.
  Bytes ControlIn(uint8_t request, uint16_t value, uint16_t length) {
    Bytes in = Setup(0xC1, request, value, kControlDadu, length);
    in.push_back(0);
    Outcome outcome = Run(kControlDadu, R3xDriver::kIoctlControl, in, 4102);
    EXPECT_TRUE(outcome.signalled && outcome.error == 0) << outcome.error;
    if (outcome.bytes < 4) return {};
    EXPECT_EQ(GetLe32(out_.data()), outcome.bytes - 4);
    return Bytes(out_.begin() + 4, out_.begin() + outcome.bytes);
  }

  static Bytes Hex(const char* text) { return *ParseHexBytes(text); }

  os::DeviceHandle handles_[3] = {};
  os::UniqueEvent event_{os::CreateEvent(true, false)};
  os::Overlapped overlapped_;
  Bytes out_;
};

TEST_F(R3xDriverTest, AnswersEachRequestInItsFramingWithItsSequence) {
  struct Case {
    const char* name;
    uint8_t number;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"r3x data", kBulkR3x, "00 07 00 42 00 00 00 00", "80 07 80 00 00 02 00 00 AA BB"},
      {"r3x echo", kBulkR3x, "00 08 00 43 00 03 00 00 01 02 03",
       "80 08 80 00 00 03 00 00 01 02 03"},
      {"r3x no data", kBulkR3x, "00 09 00 43 00 00 00 00", "80 09 60 00 00 00 00 00"},
      {"r3x unknown opcode", kBulkR3x, "00 0A 00 99 00 00 00 00", "80 0A 30 00 00 00 00 00"},
      {"r3x length field wrong", kBulkR3x, "00 0B 00 42 00 05 00 00", "80 0B 40 00 00 00 00 00"},
      {"dadu data", kBulkNamed, "00 05 12 34 00 00 00 00 00 00 00 00",
       "80 05 12 34 00 08 00 00 00 00 00 01 55"},
      {"dadu error flag", kBulkNamed, "00 06 00 11 00 00 00 00 00 00 00 00",
       "84 06 00 11 00 08 00 00 00 00 00 01 55"},
      {"dadu failure status", kBulkNamed, "00 07 00 12 00 00 00 00 00 00 00 00",
       "80 07 00 12 00 81 00 00 00 00 00 00"},
      {"dadu unknown opcode", kBulkNamed, "00 08 77 77 00 00 00 00 00 00 00 00",
       "80 08 77 77 00 81 00 00 00 00 00 00"},
      {"dadu length field wrong", kBulkNamed, "00 09 12 34 00 00 00 00 00 00 00 05",
       "84 09 00 00 00 06 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    BulkWrite(c.number, Hex(c.request));
    EXPECT_EQ(BulkRead(c.number, 4096), Hex(c.reply)) << c.name;
  }
}

TEST_F(R3xDriverTest, BulkReadWithNothingWaitingStaysUntilCancelled) {
  Bytes in = {0x02, 0x00, 0x10, 0x00, 0x00};
  Outcome outcome = Run(kBulkR3x, R3xDriver::kIoctlBulkRead, in, 4102);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(outcome.error, os::kErrorIoPending);
  EXPECT_FALSE(outcome.signalled);
  ASSERT_TRUE(lab.CancelIo(handles_[kBulkR3x]));
  EXPECT_EQ(os::WaitForEvent(event_.get(), 0), os::WaitResult::kSignaled);
  uint32_t bytes = 0;
  EXPECT_FALSE(lab.GetOverlappedResult(handles_[kBulkR3x], &overlapped_, &bytes, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
}

// The phone takes a silent command and never answers it, on either path.
TEST_F(R3xDriverTest, SilentCommandGetsNoReply) {
  BulkWrite(kBulkR3x, Hex("00 01 00 13 00 00 00 00"));
  const Outcome read = Run(kBulkR3x, R3xDriver::kIoctlBulkRead, Hex("02 00 10 00 00"), 4102);
  EXPECT_EQ(read.error, os::kErrorIoPending);
  EXPECT_FALSE(read.signalled);
  lab.CancelIo(handles_[kBulkR3x]);
  CommandWrite(Hex("00 02 00 13 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 00"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 00"));
}

TEST_F(R3xDriverTest, ShortBulkReadLeavesTheRestOfTheReplyForTheNext) {
  BulkWrite(kBulkR3x, Hex("00 01 00 44 00 00 00 00"));
  EXPECT_EQ(BulkRead(kBulkR3x, 5), Hex("80 01 80 00 00"));
  EXPECT_EQ(BulkRead(kBulkR3x, 4096), Hex("0A 00 00 00 01 02 03 04 05 06 07 08 09"));
}

TEST_F(R3xDriverTest, StatusListsWaitingRepliesWithRoomForThreeSizes) {
  for (uint8_t sequence = 1; sequence <= 4; ++sequence) {
    CommandWrite({0, sequence, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 04 00 0D 00 0D 00 0D"));
  // A status asked for fewer bytes is cut there.
  EXPECT_EQ(ControlIn(0, 0, 4), Hex("00 04 00 0D"));
  const Bytes records = ControlIn(1, 2, 4 + 2 * (2 + 13));
  ASSERT_EQ(records.size(), 34u);
  EXPECT_EQ(records[1], 2);
  EXPECT_EQ(Bytes(records.begin() + 4, records.begin() + 8), Hex("00 0D 80 01"));
  EXPECT_EQ(Bytes(records.begin() + 19, records.begin() + 23), Hex("00 0D 80 02"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 02 00 0D 00 0D"));
}

TEST_F(R3xDriverTest, ReplyArrivesOnlyAfterItsPolls) {
  CommandWrite(Hex("00 21 00 10 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 00"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 00"));
  EXPECT_EQ(ControlIn(0, 0, 8), Hex("00 01 00 0E"));
  const Bytes records = ControlIn(1, 1, 4 + 2 + 14);
  EXPECT_EQ(Bytes(records.begin() + 4, records.end()),
            Hex("00 0E 80 21 00 10 00 08 00 00 00 00 00 02 01 02"));
}

TEST_F(R3xDriverTest, RequestsTheDriverRefusesFailAtOnceWithoutTheEvent) {
  struct Case {
    const char* name;
    uint8_t number;
    uint32_t code;
    Bytes in;
    uint32_t outSize;
    uint32_t error;
  };
  const Case cases[] = {
      {"reply read beyond the waiting", kControlDadu, R3xDriver::kIoctlControl,
       Setup(0xC1, 1, 1, kControlDadu, 6), 4102, os::kErrorGenFailure},
      {"another interface's index", kControlDadu, R3xDriver::kIoctlControl,
       Setup(0xC1, 0, 0, kBulkR3x, 8), 4102, os::kErrorGenFailure},
      {"unknown vendor request", kControlDadu, R3xDriver::kIoctlControl,
       Setup(0xC1, 7, 0, kControlDadu, 8), 4102, os::kErrorGenFailure},
      {"setup cut short", kControlDadu, R3xDriver::kIoctlControl, Bytes(7, 0), 4102,
       os::kErrorInvalidParameter},
      {"write data beyond the input", kControlDadu, R3xDriver::kIoctlControl,
       Setup(0x41, 2, 0, kControlDadu, 20), 5, os::kErrorInvalidParameter},
      {"no room for the count", kControlDadu, R3xDriver::kIoctlControl,
       Setup(0xC1, 0, 0, kControlDadu, 8), 3, os::kErrorInsufficientBuffer},
      {"bulk write without bulk pipes", kControlDadu, R3xDriver::kIoctlBulkWrite,
       Hex("02 00 00 00 00 00"), 0, os::kErrorInvalidFunction},
      {"bulk length beyond the input", kBulkR3x, R3xDriver::kIoctlBulkWrite,
       Hex("02 09 00 00 00 00 00"), 0, os::kErrorInvalidParameter},
      {"unknown control", kBulkR3x, 0x80002010, Hex("02 00 00 00 00"), 8,
       os::kErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.number, c.code, c.in, c.outSize);
    EXPECT_FALSE(outcome.started) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_FALSE(outcome.signalled) << c.name;
  }
}

TEST_F(R3xDriverTest, TransferFaultsApplyToItsControls) {
  lab.AddFault({FaultKind::kIoError, "0.3", kBulkR3x, os::kErrorGenFailure});
  Outcome outcome = Run(kBulkR3x, R3xDriver::kIoctlBulkWrite, Hex("02 00 00 00 00 00"), 0);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(outcome.error, os::kErrorGenFailure);
  lab.ClearFaults("0.3");
  lab.AddFault({FaultKind::kPullOnTransfer, "0.3", kControlDadu, 0});
  // The phone leaves as the transfer starts; the request ends when it is gone.
  outcome = Run(kControlDadu, R3xDriver::kIoctlControl, Setup(0xC1, 0, 0, kControlDadu, 8), 4102);
  EXPECT_FALSE(outcome.started);
  ASSERT_EQ(os::WaitForEvent(event_.get(), 5000), os::WaitResult::kSignaled);
  uint32_t bytes = 0;
  EXPECT_FALSE(lab.GetOverlappedResult(handles_[kControlDadu], &overlapped_, &bytes, false));
  EXPECT_EQ(os::LastError(), os::kErrorDeviceNotConnected);
}

}  // namespace
}  // namespace plx::lab::testing
