// Test commands through HVXPLX_OnCall on lab phones with an R3X interface:
// both framings, the bulk and the control path, the phone's error flags and
// failures, a reply that comes after some polls, and host threads on several
// phones at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "lab_test_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kInvalidEncodeParam = 6;  // no record of the name
constexpr uint32_t kNoProtocol = 14;         // the database has no protocol for the request
constexpr uint32_t kReadFailed = 11;
constexpr uint32_t kWriteFailed = 13;
constexpr uint32_t kBadReply = 15;
constexpr uint32_t kTestReplyFailed = 20;
constexpr uint32_t kWrongSequence = 21;  // the reply answers another request
constexpr uint32_t kTestCommandFailed = 22;

constexpr char kCommandFile[] = "tc_commands.txt";
constexpr char kCommands[] =
    "GETVER|0042|1|0|0|2000|\n"
    "ECHO|0043|1|0|0|2000|\n"
    "LATE|0010|1|0|0|2000|\n"
    "ERRFLAG|0011|1|0|0|2000|\n"
    "UNKNOWN|0099|1|0|0|2000|\n"
    "BIG|0044|1|0|0|2000|\n"
    "SLOW|0045|1|0|0|200|\n"
    "FLASH|0001|0|0|0|2000|\n";

// A payload that, framed, is longer than the 4098 data bytes one bulk read returns.
constexpr size_t kBigPayload = 4096;
// Status polls before SLOW's reply is there: more than its 200 ms hold.
constexpr int kSlowPolls = 1000;
// The phone says more to FLASH than 20 bytes hold.
constexpr char kFlashReply[] = "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF";

std::string HexText(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(i & 0xFF));
    text += byte;
  }
  return text;
}

std::string Firmware() {
  return std::string(R"("testCommands": [
    { "opcode": "0042", "reply": "AA BB" }, { "opcode": "0043", "echo": true },
    { "opcode": "0010", "reply": "01 02", "polls": 3 },
    { "opcode": "0011", "reply": "55", "error": true },
    { "opcode": "0044", "reply": ")") +
         HexText(kBigPayload) + R"(" },
    { "opcode": "0045", "reply": "01", "polls": )" +
         std::to_string(kSlowPolls) + R"( },
    { "opcode": "0001", "reply": ")" +
         kFlashReply + R"(" } ])";
}

// Phone models with one R3X interface each: which path and which framing.
struct Model {
  const char* name;
  const char* productId;
  const char* subclass;
  const char* protocol;
  bool bulk;
  const char* framing;  // the firmware's, when its protocol byte does not tell
  bool dadu;
};
constexpr Model kModels[] = {
    {"BULK_R3X", "6601", "00", "00", true, nullptr, false},
    {"CONTROL_DADU", "6602", "03", "01", false, nullptr, true},
    {"BULK_DADU_BY_SETTING", "6603", "00", "05", true, "dadu", true},
    {"CONTROL_R3X", "6604", "03", "ff", false, nullptr, false},
};

std::string ModelText(const Model& m) {
  const std::string endpoints =
      m.bulk ? R"("endpoints": [ { "address": "81" }, { "address": "01" } ], )" : "";
  const std::string framing =
      m.framing != nullptr ? std::string(R"("framing": ")") + m.framing + R"(", )" : "";
  return std::string(R"({ "name": ")") + m.name + R"(", "vendorId": "f1a0", "modes": [
      { "mode": 2, "productId": ")" +
         m.productId + R"(", "interfaces": [
        { "number": 0, "class": "ff", "subclass": ")" +
         m.subclass + R"(", "protocol": ")" + m.protocol +
         R"(", "text": "Test Port", "driver": "r3x", "classes": ["r3x"], )" + endpoints + framing +
         Firmware() + " } ] } ] }";
}

std::string TestCommandLab() {
  std::string models;
  for (const Model& m : kModels) models += (models.empty() ? "" : ",") + ModelText(m);
  return R"({ "controllers": [ { "ports": 6 } ], "models": [ )" + models + " ] }";
}

class TestCommandTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    std::ofstream(TestDirectory() + kCommandFile, std::ios::binary | std::ios::trunc) << kCommands;
    WriteSettings(std::string("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n") +
                  "[TC_PROTOCOL]\npid_6603=1\n[COMMAND_DB]\nTest_Command=" + kCommandFile + "\n");
    LoadLab(TestCommandLab());
    StartLibrary();
  }

  // Plugs one phone of each model, ports 1 to 4; their device IDs.
  std::vector<uint16_t> PlugAll() {
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < std::size(kModels); ++i) {
      const std::string port = "0." + std::to_string(i + 1);
      EXPECT_EQ(plx_lab_plug(port.c_str(), kModels[i].name, 2, nullptr), PLX_LAB_OK);
      const std::vector<HostMessage> messages = HostMessages(i + 1);
      if (messages.size() <= i) return ids;
      EXPECT_EQ(messages[i].type, kTestCommandType);
      ids.push_back(messages[i].deviceId);
    }
    return ids;
  }

  uint32_t Run(uint16_t deviceId, const char* name, const Bytes& data, Bytes& reply,
               uint32_t capacity = 512, int32_t timeoutMs = -1) {
    CommandRequest request = {};
    request.deviceId = deviceId;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = kTestCommandType;
    request.timeoutMs = timeoutMs;
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data(), &length};
    const uint32_t result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    reply.resize(std::min(length, capacity));
    return result;
  }

  // A command whose response has a buffer and a capacity of 0; `length`
  // receives the length the call left.
  static uint32_t RunWithoutRoom(uint16_t deviceId, const char* name, uint32_t* length) {
    CommandRequest request = {};
    request.deviceId = deviceId;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.interfaceType = kTestCommandType;
    request.timeoutMs = -1;
    uint8_t guard = 0xEE;
    *length = 0;
    CommandResponse response = {0, &guard, length};
    const uint32_t result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    EXPECT_EQ(guard, 0xEE) << "a byte copied into no room";
    return result;
  }

  static uint32_t Transfer(uint32_t opcode, uint16_t deviceId, uint8_t* data, uint32_t* length) {
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = data;
    request.length = *length;
    request.timeoutMs = 2000;
    request.interfaceType = kTestCommandType;
    const uint32_t result = HVXPLX_OnCall(static_cast<int32_t>(opcode), &request, nullptr);
    *length = request.length;
    return result;
  }
};

TEST_F(TestCommandTest, CommandsRunInEachFramingOnEachPath) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  struct Case {
    const char* name;
    Bytes data;
    uint32_t dadu;  // result on a DADU phone
    uint32_t r3x;   // on an R3X phone
    Bytes daduReply;
    Bytes r3xReply;
  };
  const Case cases[] = {
      {"GETVER", {}, 0, 0, {0xAA, 0xBB}, {0xAA, 0xBB}},
      {"ECHO", {1, 2, 3}, 0, 0, {1, 2, 3}, {1, 2, 3}},
      // A reply that the control path finds only after some polls.
      {"LATE", {}, 0, 0, {1, 2}, {1, 2}},
      // The error flag is DADU's; the payload comes back with it.
      {"ERRFLAG", {}, kTestReplyFailed, 0, {0x55}, {0x55}},
      {"UNKNOWN", {}, kTestCommandFailed, kBadReply, {}, {}},
  };
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    for (const Case& c : cases) {
      Bytes reply;
      const uint32_t result = Run(ids[phone], c.name, c.data, reply);
      EXPECT_EQ(result, model.dadu ? c.dadu : c.r3x) << model.name << " " << c.name;
      if (result == 0 || !c.daduReply.empty()) {
        EXPECT_EQ(reply, model.dadu ? c.daduReply : c.r3xReply) << model.name << " " << c.name;
      }
    }
  }
}

TEST_F(TestCommandTest, PhoneWhoseProtocolNoOneNamesHasNoProtocol) {
  WriteSettings(std::string("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n") +
                "[COMMAND_DB]\nTest_Command=" + kCommandFile + "\n");
  ASSERT_EQ(plx_lab_plug("0.3", "BULK_DADU_BY_SETTING", 2, nullptr), PLX_LAB_OK);
  const std::vector<HostMessage> messages = HostMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  Bytes reply;
  EXPECT_EQ(Run(messages[0].deviceId, "GETVER", {}, reply), kNoProtocol);
}

// Each thread runs its own commands on its own phone; two share the bulk
// phone and two the control phone of the DADU framing.
// Every reply is the echo of that thread's own request.
TEST_F(TestCommandTest, HostThreadsOnSeveralPhonesEachGetTheirOwnReplies) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  constexpr int kCommandsPerThread = 25;
  std::vector<uint16_t> targets(ids.begin(), ids.end());
  targets.push_back(ids[0]);
  targets.push_back(ids[1]);
  std::vector<int> wrong(targets.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < targets.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommandsPerThread; ++i) {
        const Bytes data = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0x5A};
        Bytes reply;
        if (Run(targets[t], "ECHO", data, reply) != 0 || reply != data) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < targets.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// On the control path the phone keeps its replies, in order, until they are
// read: one larger than a caller's buffer must not stay there in front of
// the next command's.
TEST_F(TestCommandTest, ReplyLargerThanTheCallersBufferLeavesTheNextCommandItsOwn) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    if (kModels[phone].bulk) continue;
    Bytes reply;
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply, 4), kReadFailed) << kModels[phone].name;
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply), PLX_RESULT_OK) << kModels[phone].name;
    EXPECT_EQ(reply, (Bytes{0xAA, 0xBB})) << kModels[phone].name;
  }
}

// A control-path reply that came after its command stopped polling waits in
// the phone and is read in front of the next reply: what that read brings is
// no answer to its request, so the command fails, and the one after it,
// whose reply comes alone, gets its reply.
TEST_F(TestCommandTest, ReplyBehindALateOneFailsItsCommandAndTheNextGetsItsOwn) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    if (model.bulk) continue;
    SCOPED_TRACE(model.name);
    Bytes reply;
    // A time-out of 0 polls not once; the reply comes three polls later.
    EXPECT_EQ(Run(ids[phone], "LATE", {}, reply, 512, 0), kReadFailed);
    EXPECT_EQ(Run(ids[phone], "ECHO", {0x04, 0x05, 0x06}, reply), kWrongSequence);
    EXPECT_EQ(reply, Bytes{});
    EXPECT_EQ(Run(ids[phone], "ECHO", {0x07, 0x08, 0x09}, reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x07, 0x08, 0x09}));
  }
}

// A reply cut short by a small buffer leaves its tail on the bulk pipe; the
// tail never comes in front of a later reply, even when every later buffer
// is just the size of its reply.
TEST_F(TestCommandTest, TailOfAReplyCutShortSpoilsNoLaterReply) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    if (!model.bulk) continue;
    SCOPED_TRACE(model.name);
    const uint32_t replySize = (model.dadu ? 12 : 8) + 3;
    Bytes reply;
    EXPECT_NE(Run(ids[phone], "ECHO", {0x01, 0x02, 0x03}, reply, replySize - 1), 0u);
    for (uint8_t i = 0; i < 3; ++i) {
      const Bytes data = {0x10, i, 0x03};
      EXPECT_EQ(Run(ids[phone], "ECHO", data, reply, replySize), 0u) << int{i};
      EXPECT_EQ(reply, data) << int{i};
    }
  }
}

// The switch request of mode 0 runs the test command "FLASH" with its own
// 20-byte reply buffer, on each path in each framing.
TEST_F(TestCommandTest, SwitchToModeZeroRunsTheFlashCommand) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    SwitchRequest flash = {ids[phone], {}, 0};
    EXPECT_EQ(HVXPLX_OnCall(OP_SWITCH, &flash, nullptr), 0u) << kModels[phone].name;
  }
  EXPECT_TRUE(log_.Contains("Sending command (FLASH)..."));
  // A database without the record: the encoder gets none.
  std::ofstream(TestDirectory() + "tc_noflash.txt", std::ios::binary | std::ios::trunc)
      << "GETVER|0042|1|0|0|2000|\n";
  WriteSettings(std::string("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n") +
                "[COMMAND_DB]\nTest_Command=tc_noflash.txt\n");
  Supervisor::Instance().GetCmdSupervisor().Cleanup();
  SwitchRequest flash = {ids[0], {}, 0};
  EXPECT_EQ(HVXPLX_OnCall(OP_SWITCH, &flash, nullptr), kInvalidEncodeParam);
  EXPECT_TRUE(log_.Contains("Invalid param for encoding"));
}

// A command that gave up, or never polled (time-out 0), leaves its reply
// with the phone, which hands its replies out in order. The next command
// drops it before its write and gets its own reply; when a buffer held one
// reply only, every later command used to read the one before its own.
TEST_F(TestCommandTest, ReplyLeftWithThePhoneIsDroppedBeforeTheNextCommand) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    if (model.bulk) continue;
    SCOPED_TRACE(model.name);
    Bytes reply;
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply, 512, 0), kReadFailed);
    EXPECT_EQ(Run(ids[phone], "ECHO", {0x04, 0x05, 0x06}, reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x04, 0x05, 0x06}));
    // A buffer of 20 bytes holds one reply of these.
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply, 512, 0), kReadFailed);
    for (uint8_t i = 0; i < 3; ++i) {
      const Bytes data = {0x30, i, 0x32};
      EXPECT_EQ(Run(ids[phone], "ECHO", data, reply, 20), 0u) << int{i};
      EXPECT_EQ(reply, data) << int{i};
    }
  }
}

// One bulk read returns at most 4098 data bytes, whatever the capacity: a
// longer reply read with a capacity above that leaves its tail on the pipe,
// which must not come in front of the next reply.
TEST_F(TestCommandTest, TailOfAReplyLongerThanOneReadIsDropped) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    if (!model.bulk) continue;
    SCOPED_TRACE(model.name);
    Bytes reply;
    // The read's bytes are no whole reply: DADU's payload length, R3X's length field.
    EXPECT_EQ(Run(ids[phone], "BIG", {}, reply, 5000), model.dadu ? kTestReplyFailed : kBadReply);
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply), 0u);
    EXPECT_EQ(reply, (Bytes{0xAA, 0xBB}));
  }
}

// A capacity of 0 with a buffer asks for the result alone: the reply is read
// and its status counts, and nothing is copied or left for the next command.
TEST_F(TestCommandTest, CapacityZeroReadsTheReplyAndGivesItsResult) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    const Model& model = kModels[phone];
    SCOPED_TRACE(model.name);
    uint32_t length = 0;
    // DADU: status 0x81; R3X: response code 3.
    EXPECT_EQ(RunWithoutRoom(ids[phone], "UNKNOWN", &length),
              model.dadu ? kTestCommandFailed : kBadReply);
    EXPECT_EQ(RunWithoutRoom(ids[phone], "GETVER", &length), 0u);
    EXPECT_EQ(length, 0u);
    Bytes reply;
    EXPECT_EQ(Run(ids[phone], "GETVER", {}, reply), 0u);
    EXPECT_EQ(reply, (Bytes{0xAA, 0xBB}));
  }
}

// A read of 0 bytes into no buffer takes nothing, and copies nothing from
// the reply that waits (no copy from a null pointer either).
TEST_F(TestCommandTest, ZeroByteReadIntoNoBufferWithAReplyWaitingTakesNothing) {
  ASSERT_EQ(plx_lab_plug("0.1", "BULK_R3X", 2, nullptr), PLX_LAB_OK);
  const std::vector<HostMessage> messages = HostMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  const uint16_t id = messages[0].deviceId;
  Bytes request = {0, 0x21, 0x00, 0x42, 0, 0, 0, 0};
  auto length = static_cast<uint32_t>(request.size());
  ASSERT_EQ(Transfer(OP_WRITE_INTERFACE, id, request.data(), &length), 0u);
  length = 0;
  EXPECT_EQ(Transfer(OP_READ_INTERFACE, id, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u);
  Bytes reply(64, 0);
  length = static_cast<uint32_t>(reply.size());
  ASSERT_EQ(Transfer(OP_READ_INTERFACE, id, reply.data(), &length), 0u);
  reply.resize(length);
  EXPECT_EQ(reply, (Bytes{0x80, 0x21, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB}));
}

// The phone took FLASH and says more than the 20 bytes the request once
// read: the flash request reads the whole reply, whose data it drops.
TEST_F(TestCommandTest, FlashReplyWithMoreThanEightPayloadBytesIsTaken) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  for (size_t phone = 0; phone < ids.size(); ++phone) {
    SwitchRequest flash = {ids[phone], {}, 0};
    EXPECT_EQ(HVXPLX_OnCall(OP_SWITCH, &flash, nullptr), 0u) << kModels[phone].name;
  }
}

// A negative time-out other than -1 is the command's own, as -1 is (SLOW:
// 200 ms), not a wait of weeks; and a silent phone is polled with a pause,
// so the 1000 polls before SLOW's reply do not fit in its time-out.
TEST_F(TestCommandTest, NegativeTimeoutIsTheCommandsOwnAndEmptyPollsPause) {
  const std::vector<uint16_t> ids = PlugAll();
  ASSERT_EQ(ids.size(), std::size(kModels));
  // SLOW's reply, still on its way, would hold back the next command's: one
  // command on each phone.
  const std::pair<size_t, int32_t> cases[] = {{1, -5}, {3, 300}};
  for (const auto& [phone, timeout] : cases) {
    SCOPED_TRACE(kModels[phone].name);
    ASSERT_FALSE(kModels[phone].bulk);
    log_.Mark();
    Bytes reply;
    EXPECT_EQ(Run(ids[phone], "SLOW", {}, reply, 512, timeout), kReadFailed) << timeout;
    EXPECT_TRUE(log_.Contains("Fail to get response for command (SLOW)"));
  }
}

TEST_F(TestCommandTest, PhonePulledWhileACommandWaitsEndsTheCommand) {
  ASSERT_EQ(plx_lab_plug("0.1", "BULK_R3X", 2, nullptr), PLX_LAB_OK);
  const std::vector<HostMessage> messages = HostMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, "0.1", 0, 0), PLX_LAB_OK);
  Bytes reply;
  EXPECT_EQ(Run(messages[0].deviceId, "GETVER", {}, reply), kWriteFailed);
}

}  // namespace
}  // namespace plx::test
