// The R3X interface against the lab's R3X driver and test-command firmware:
// the bulk path, the control path with its status polls and reply records,
// the protocol it reports, and transfers that time out or that the driver
// holds.
#include "interface/c_usb_r3x_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "discovery/interface_classes.h"
#include "interface/held_requests.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kPort[] = "0.1";
constexpr int kBulk = 0;           // bulk pipes, bInterfaceProtocol 0: R3X framing
constexpr int kControl = 1;        // no endpoints, subclass 3, bInterfaceProtocol 1: DADU
constexpr int kOtherSubClass = 2;  // no endpoints, subclass 0
constexpr int kNamed = 3;          // bulk pipes, bInterfaceProtocol 5, DADU by the lab file
constexpr int kVendor = 4;         // bulk pipes, bInterfaceProtocol FF
constexpr uint32_t kWaitMs = 2000;

constexpr uint16_t kReplyOpcode = 0x0042;  // answers AA BB
constexpr uint16_t kEchoOpcode = 0x0043;   // answers the request's payload
constexpr uint16_t kLateOpcode = 0x0010;   // answers after three polls
constexpr uint16_t kUnderstated = 0x0020;  // the status gives its size too small
constexpr uint16_t kOverstated = 0x0021;   // the status gives its size too large

constexpr char kCommands[] = R"("testCommands": [
    { "opcode": "0042", "reply": "AA BB" }, { "opcode": "0043", "echo": true },
    { "opcode": "0010", "reply": "01 02", "polls": 3 },
    { "opcode": "0020", "reply": "01", "announcedSize": 5 },
    { "opcode": "0021", "reply": "01", "announcedSize": 40 } ])";

std::string Interface(int number, const char* subclass, const char* protocol, bool bulk,
                      const char* extra = "") {
  const std::string endpoints = bulk ? R"("endpoints": [ { "address": "8)" +
                                           std::to_string(number + 1) + R"(" }, { "address": "0)" +
                                           std::to_string(number + 1) + R"(" } ], )"
                                     : "";
  return R"({ "number": )" + std::to_string(number) + R"(, "class": "ff", "subclass": ")" +
         subclass + R"(", "protocol": ")" + protocol +
         R"(", "driver": "r3x", "classes": ["r3x"], )" + extra + endpoints + kCommands + "}";
}

std::string R3xLab() {
  return R"({ "models": [ { "name": "R1", "vendorId": "f1a0", "product": "R1", "modes": [
      { "mode": 2, "productId": "6502", "interfaces": [ )" +
         Interface(kBulk, "00", "00", true) + "," + Interface(kControl, "03", "01", false) + "," +
         Interface(kOtherSubClass, "00", "00", false) + "," +
         Interface(kNamed, "00", "05", true, R"("framing": "dadu", )") + "," +
         Interface(kVendor, "00", "ff", true) + R"( ] } ] } ],
      "plugged": [ { "port": "0.1", "model": "R1", "mode": 2 } ] })";
}

Bytes DaduFrame(uint8_t sequence, uint16_t opcode, const Bytes& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes frame = {0,
                 sequence,
                 static_cast<uint8_t>(opcode >> 8),
                 static_cast<uint8_t>(opcode),
                 0,
                 0,
                 0,
                 0,
                 static_cast<uint8_t>(n >> 24),
                 static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes R3xFrame(uint8_t sequence, uint16_t opcode, const Bytes& payload) {
  const auto n = static_cast<uint16_t>(payload.size());
  Bytes frame = {0,
                 sequence,
                 static_cast<uint8_t>(opcode >> 8),
                 static_cast<uint8_t>(opcode),
                 static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n),
                 0,
                 0};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The DADU reply of the lab's firmware to a request it knows.
Bytes DaduReply(uint8_t sequence, uint16_t opcode, const Bytes& payload) {
  Bytes reply = DaduFrame(sequence, opcode, payload);
  reply[0] = 0x80;
  reply[5] = payload.empty() ? 6 : 8;
  return reply;
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

bool Logged(const LogTail& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (LineText(line).rfind(text, 0) == 0) return true;
  }
  return false;
}

class R3xInterfaceTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    ASSERT_EQ(plx_lab_load_text(R3xLab().c_str()), PLX_LAB_OK);
  }

  std::shared_ptr<CUSBR3XInterface> Object(int number) {
    return Attached<CUSBR3XInterface>(kR3xInterfaceClass, "pid_6502&mi_0" + std::to_string(number));
  }

  static uint32_t Write(CUSBR3XInterface& object, const Bytes& data, uint32_t timeoutMs = kWaitMs) {
    auto length = static_cast<uint32_t>(data.size());
    return object.WriteData(kTestCommandInterfaceType, data.data(), &length, timeoutMs);
  }

  // Reads into a buffer of `capacity` bytes followed by guard bytes, which
  // must stay untouched.
  static uint32_t Read(CUSBR3XInterface& object, Bytes& data, uint32_t capacity = 4096,
                       uint32_t timeoutMs = kWaitMs) {
    constexpr uint8_t kGuard = 0xEE;
    constexpr uint32_t kGuardSize = 64;
    Bytes buffer(capacity + kGuardSize, kGuard);
    uint32_t length = capacity;
    const uint32_t status =
        object.ReadData(kTestCommandInterfaceType, buffer.data(), &length, timeoutMs);
    EXPECT_TRUE(std::all_of(buffer.begin() + capacity, buffer.end(), [](uint8_t b) {
      return b == kGuard;
    })) << "bytes written past the capacity";
    EXPECT_LE(length, capacity);
    data.assign(buffer.begin(), buffer.begin() + std::min(length, capacity));
    return status;
  }

  // A transfer that reached the driver pulls the phone.
  static void PullOnAnyTransfer(int number) {
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, kPort, number, 0), PLX_LAB_OK);
  }
  static bool StillPlugged(int number) {
    return Present(kR3xInterfaceClass, "pid_6502&mi_0" + std::to_string(number));
  }
};

TEST_F(R3xInterfaceTest, ReportsTheProtocolOfItsInterfaceOrTheSetting) {
  struct Case {
    const char* name;
    int number;
    uint32_t type;
    const char* settings;
    uint32_t protocol;
  };
  const Case cases[] = {
      {"protocol byte 1", kControl, kTestCommandInterfaceType, "", kDaduProtocolId},
      {"protocol byte 0", kBulk, kTestCommandInterfaceType, "", kR3xProtocolId},
      {"protocol byte FF", kVendor, kTestCommandInterfaceType, "", kR3xProtocolId},
      {"other byte, setting 1", kNamed, kTestCommandInterfaceType, "[TC_PROTOCOL]\npid_6502=1\n",
       kDaduProtocolId},
      {"other byte, no setting", kNamed, kTestCommandInterfaceType, "", 0},
      {"other byte, setting of another phone", kNamed, kTestCommandInterfaceType,
       "[TC_PROTOCOL]\npid_6503=1\n", 0},
      {"another type", kControl, 21, "", 0},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    EXPECT_EQ(Object(c.number)->GetProtocolId(c.type), c.protocol) << c.name;
  }
}

TEST_F(R3xInterfaceTest, BulkPathCarriesRequestAndReply) {
  auto object = Object(kBulk);
  ASSERT_EQ(Write(*object, R3xFrame(0x31, kReplyOpcode, {})), kInterfaceOk);
  Bytes reply;
  ASSERT_EQ(Read(*object, reply), kInterfaceOk);
  EXPECT_EQ(reply, (Bytes{0x80, 0x31, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
}

TEST_F(R3xInterfaceTest, BulkWriteTakesAtMostItsDataCapacity) {
  auto object = Object(kBulk);
  PullOnAnyTransfer(kBulk);
  EXPECT_EQ(Write(*object, Bytes(4097, 0)), kInterfaceDataTooLong);
  ASSERT_TRUE(StillPlugged(kBulk)) << "the refused write reached the driver";
  plx_lab_clear_faults(nullptr);
  // 4096 bytes fill the exchange buffer with its header and last byte.
  const Bytes payload = Pattern(4096 - 8);
  ASSERT_EQ(Write(*object, R3xFrame(1, kEchoOpcode, payload)), kInterfaceOk);
  Bytes reply;
  ASSERT_EQ(Read(*object, reply), kInterfaceOk);
  ASSERT_EQ(reply.size(), 4096u);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), payload);
}

// The replies that fit are read; the phone hands its replies out in order,
// so the others it holds are dropped: the next read gets only the reply to
// the next request.
TEST_F(R3xInterfaceTest, ControlPathUnpacksTheWaitingReplies) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // one echo request each, before the read
    uint32_t capacity;
    size_t repliesRead;  // by the read; the rest are dropped
  };
  const Case cases[] = {
      {"one reply", {{0x55}}, 4096, 1},
      {"two replies", {{0x01, 0x02, 0x03}, {0x04, 0x05, 0x06, 0x07, 0x08}}, 4096, 2},
      {"four waiting, three listed", {{1}, {2}, {3}, {4}}, 4096, 3},
      {"a reply of 300 bytes", {Pattern(300 - 12)}, 4096, 1},
      {"the second does not fit the buffer", {Pattern(20), Pattern(20)}, 40, 1},
      {"the largest reply the exchange buffer takes", {Pattern(4092 - 12)}, 4096, 1},
  };
  auto object = Object(kControl);
  uint8_t sequence = 0;
  for (const Case& c : cases) {
    std::vector<Bytes> replies;
    for (const Bytes& payload : c.payloads) {
      ASSERT_EQ(Write(*object, DaduFrame(++sequence, kEchoOpcode, payload)), kInterfaceOk)
          << c.name;
      replies.push_back(DaduReply(sequence, kEchoOpcode, payload));
    }
    Bytes expected;
    for (size_t i = 0; i < c.repliesRead; ++i)
      expected.insert(expected.end(), replies[i].begin(), replies[i].end());
    Bytes reply;
    ASSERT_EQ(Read(*object, reply, c.capacity), kInterfaceOk) << c.name;
    EXPECT_EQ(reply, expected) << c.name;
    ASSERT_EQ(Write(*object, DaduFrame(++sequence, kReplyOpcode, {})), kInterfaceOk) << c.name;
    ASSERT_EQ(Read(*object, reply), kInterfaceOk) << c.name;
    EXPECT_EQ(reply, DaduReply(sequence, kReplyOpcode, {0xAA, 0xBB}))
        << c.name << ": a reply left with the phone came first";
  }
}

// The phone hands its replies out in order: a reply left with it would come
// before every later one, and, too large, fail every later read.
TEST_F(R3xInterfaceTest, ReplyLargerThanTheBufferIsDroppedSoTheNextReadGetsItsOwn) {
  struct Case {
    const char* name;
    size_t payload;  // of the echo request; its reply is 12 bytes more
    uint32_t capacity;
    const char* line;
  };
  const Case cases[] = {
      {"larger than the caller's buffer", 20, 31,
       "Reply (32) larger than the buffer (31): dropped"},
      {"larger than the exchange buffer", 4094 - 12, 5000,
       "Reply (4094) larger than the buffer (4092): dropped"},
  };
  auto object = Object(kControl);
  uint8_t sequence = 0x20;
  for (const Case& c : cases) {
    log_.Mark();
    ASSERT_EQ(Write(*object, DaduFrame(++sequence, kEchoOpcode, Pattern(c.payload))), kInterfaceOk)
        << c.name;
    Bytes reply;
    EXPECT_EQ(Read(*object, reply, c.capacity), kInterfaceReadFailed) << c.name;
    EXPECT_TRUE(Logged(log_, c.line)) << c.name;
    ASSERT_EQ(Write(*object, DaduFrame(++sequence, kReplyOpcode, {})), kInterfaceOk) << c.name;
    ASSERT_EQ(Read(*object, reply, c.capacity), kInterfaceOk) << c.name;
    EXPECT_EQ(reply, DaduReply(sequence, kReplyOpcode, {0xAA, 0xBB})) << c.name;
  }
}

// Replies that no read took stay with the phone in order; before the next
// request goes out they are taken off it, more than one status lists too.
TEST_F(R3xInterfaceTest, RepliesLeftWithThePhoneAreDroppedBeforeTheNextRequest) {
  auto object = Object(kControl);
  for (uint8_t sequence = 1; sequence <= 4; ++sequence) {
    ASSERT_EQ(Write(*object, DaduFrame(sequence, kReplyOpcode, {})), kInterfaceOk);
  }
  object->DropWaitingInput(kTestCommandInterfaceType);
  EXPECT_TRUE(Logged(log_, "Dropped (3) replies left with the phone"));
  EXPECT_TRUE(Logged(log_, "Dropped (1) replies left with the phone"));
  ASSERT_EQ(Write(*object, DaduFrame(9, kEchoOpcode, {0x42})), kInterfaceOk);
  Bytes reply;
  ASSERT_EQ(Read(*object, reply), kInterfaceOk);
  EXPECT_EQ(reply, DaduReply(9, kEchoOpcode, {0x42}));
  // With nothing left, the next drop asks the phone nothing.
  log_.Mark();
  PullOnAnyTransfer(kControl);
  object->DropWaitingInput(kTestCommandInterfaceType);
  EXPECT_TRUE(StillPlugged(kControl)) << "a drop after a read that took every reply";
  plx_lab_clear_faults(nullptr);
}

TEST_F(R3xInterfaceTest, ReplyThatArrivesAfterSomePollsIsRead) {
  auto object = Object(kControl);
  ASSERT_EQ(Write(*object, DaduFrame(4, kLateOpcode, {})), kInterfaceOk);
  Bytes reply;
  ASSERT_EQ(Read(*object, reply), kInterfaceOk);
  EXPECT_EQ(reply, DaduReply(4, kLateOpcode, {0x01, 0x02}));
}

TEST_F(R3xInterfaceTest, ControlReadFailsWhenTheRepliesBelieTheStatus) {
  struct Case {
    const char* name;
    uint16_t opcode;
    const char* line;
  };
  const Case cases[] = {
      {"no reply until the time-out", 0, nullptr},
      {"record shorter than announced", kUnderstated,
       "Reply records do not match the announced sizes"},
      {"reply read shorter than announced", kOverstated,
       "Reply length (19) is not the announced (46)"},
  };
  for (const Case& c : cases) {
    auto object = Object(kControl);
    log_.Mark();
    if (c.opcode != 0) {
      ASSERT_EQ(Write(*object, DaduFrame(2, c.opcode, {})), kInterfaceOk) << c.name;
    }
    Bytes reply;
    EXPECT_EQ(Read(*object, reply, 4096, 200), kInterfaceReadFailed) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(log_, c.line)) << c.name;
    }
  }
}

TEST_F(R3xInterfaceTest, ControlWritesThatCannotGoOutNeverReachTheDriver) {
  struct Case {
    const char* name;
    int number;
    size_t size;
    uint32_t status;
  };
  const Case cases[] = {
      {"more than the exchange buffer holds", kControl, 4095, kInterfaceDataTooLong},
      {"an interface of another subclass", kOtherSubClass, 12, kInterfaceWriteFailed},
  };
  for (const Case& c : cases) {
    PullOnAnyTransfer(c.number);
    EXPECT_EQ(Write(*Object(c.number), Bytes(c.size, 0)), c.status) << c.name;
    EXPECT_TRUE(StillPlugged(c.number)) << c.name << ": the write reached the driver";
    plx_lab_clear_faults(nullptr);
  }
  EXPECT_EQ(Write(*Object(kControl), DaduFrame(1, kEchoOpcode, Pattern(4094 - 12))), kInterfaceOk)
      << "a write that fills the exchange buffer";
}

// A reply larger than its reader's buffer leaves its tail on the bulk pipe.
// Dropped before the next request goes out, it never comes in front of the
// next reply, however many reads each reply fills to the brim.
TEST_F(R3xInterfaceTest, TailOfAReplyCutShortIsDroppedBeforeTheNextRequest) {
  auto object = Object(kBulk);
  const Bytes first = {0x80, 0x50, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB};
  ASSERT_EQ(Write(*object, R3xFrame(0x50, kReplyOpcode, {})), kInterfaceOk);
  Bytes reply;
  ASSERT_EQ(Read(*object, reply, 6), kInterfaceOk);
  EXPECT_EQ(reply, Bytes(first.begin(), first.begin() + 6));
  for (uint8_t sequence = 0x51; sequence < 0x54; ++sequence) {
    object->DropWaitingInput(kTestCommandInterfaceType);
    ASSERT_EQ(Write(*object, R3xFrame(sequence, kReplyOpcode, {})), kInterfaceOk);
    ASSERT_EQ(Read(*object, reply, 10), kInterfaceOk);
    EXPECT_EQ(reply, (Bytes{0x80, sequence, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
  }
  EXPECT_FALSE(Logged(log_, "Overlapped timeout")) << "a pipe with nothing left is no failure";
}

// Each reply is a transfer of its own on the bus: a read takes one reply,
// never the start of the next, however much room it has.
TEST_F(R3xInterfaceTest, BulkReadTakesOneReplyNotTheNextToo) {
  auto object = Object(kBulk);
  ASSERT_EQ(Write(*object, R3xFrame(0x60, kReplyOpcode, {})), kInterfaceOk);
  ASSERT_EQ(Write(*object, R3xFrame(0x61, kReplyOpcode, {})), kInterfaceOk);
  for (uint8_t sequence : {0x60, 0x61}) {
    Bytes reply;
    ASSERT_EQ(Read(*object, reply), kInterfaceOk);
    EXPECT_EQ(reply, (Bytes{0x80, sequence, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
  }
}

// A read that times out is cancelled there, so that it neither takes the
// next reply nor writes the buffer of the next transfer.
TEST_F(R3xInterfaceTest, TimedOutReadLeavesTheNextReplyToTheNextRead) {
  auto object = Object(kBulk);
  Bytes reply;
  EXPECT_EQ(Read(*object, reply, 4096, 100), kInterfaceReadFailed);
  EXPECT_TRUE(Logged(log_, "Overlapped timeout"));
  EXPECT_EQ(plx_lab_release(kPort, kBulk), PLX_LAB_E_NOTHING_HELD) << "the read was left running";
  ASSERT_EQ(Write(*object, R3xFrame(0x40, kReplyOpcode, {})), kInterfaceOk);
  ASSERT_EQ(Read(*object, reply), kInterfaceOk);
  EXPECT_EQ(reply, (Bytes{0x80, 0x40, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
}

TEST_F(R3xInterfaceTest, TransferTheDriverHoldsKeepsItsBufferUntilItEnds) {
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kPort, kBulk, 0), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IGNORE_CANCEL, kPort, kBulk, 0), PLX_LAB_OK);
  const size_t before = HeldRequests::Instance().Count();
  {
    auto object = Object(kBulk);
    Bytes reply;
    EXPECT_EQ(Read(*object, reply, 4096, 100), kInterfaceReadFailed);
    EXPECT_TRUE(Logged(log_, "Transfer still held by the driver"));
    EXPECT_EQ(HeldRequests::Instance().Count(), before + 1);
    // The next transfer runs on a buffer of its own.
    plx_lab_clear_faults(nullptr);
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IGNORE_CANCEL, kPort, kBulk, 0), PLX_LAB_OK);
    ASSERT_EQ(Write(*object, R3xFrame(0x41, kReplyOpcode, {})), kInterfaceOk);
    ASSERT_EQ(Read(*object, reply), kInterfaceOk);
    EXPECT_EQ(reply, (Bytes{0x80, 0x41, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
  }
  // The object and its handle are gone; the held request still has its record.
  EXPECT_EQ(HeldRequests::Instance().Count(), before + 1);
  EXPECT_EQ(plx_lab_release(kPort, kBulk), PLX_LAB_OK);
  EXPECT_EQ(HeldRequests::Instance().Count(), before);
}

TEST_F(R3xInterfaceTest, TransfersFailWhenThePhoneLeaves) {
  auto object = Object(kControl);
  auto bulk = Object(kBulk);
  std::future<uint32_t> waiting = std::async(std::launch::async, [&] {
    Bytes reply;
    return Read(*bulk, reply, 4096, 20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(plx_lab_unplug(kPort), PLX_LAB_OK);
  EXPECT_EQ(waiting.get(), kInterfaceReadFailed);
  Bytes reply;
  object->Close(0);
  EXPECT_EQ(Read(*object, reply), kInterfaceConnectFailed);
  EXPECT_EQ(Write(*object, Bytes(12, 0)), kInterfaceConnectFailed);
}

}  // namespace
}  // namespace plx::test
