// The R3X framing through HVXPLX_OnCall against a phone that the test
// plays byte for byte (the lab's firmware stays out of it, so that a
// misreading of the wire cannot agree with itself): the request as the
// phone sees it, and replies with a wrong code nibble, a sequence whose
// 12-bit field is not the request's, and length fields that lie, each read
// as the R3X reply's rules say. On the bulk path and on the control path,
// whose status and record reads the test answers too.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kBadReply = 15;
constexpr uint32_t kWrongSequence = 21;
constexpr uint32_t kWaitMs = 10000;    // generous: a loaded machine
constexpr int32_t kCommandMs = 10000;  // the command's own time-out
constexpr uint32_t kSliceMs = 20;      // how often the control phone looks whether it is done
constexpr uint16_t kOpcode = 0x0042;
constexpr size_t kHeader = 8;

constexpr char kCommandFile[] = "played_commands.txt";
constexpr char kCommands[] = "GETVER|0042|1|0|0|2000|\n";

// Two R3X phones that only the test answers: one on the bulk pipes, one on
// the control path (subclass 3, bInterfaceProtocol 0xFF: R3X framing).
constexpr char kPlayedLab[] = R"({ "controllers": [ { "ports": 4 } ], "models": [
  { "name": "PLAYED_BULK", "vendorId": "f1a0", "modes": [
    { "mode": 2, "productId": "6611", "interfaces": [
      { "number": 0, "class": "ff", "protocol": "00", "text": "Test Port", "driver": "r3x",
        "firmware": "host", "classes": ["r3x"],
        "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] },
  { "name": "PLAYED_CONTROL", "vendorId": "f1a0", "modes": [
    { "mode": 2, "productId": "6612", "interfaces": [
      { "number": 0, "class": "ff", "subclass": "03", "protocol": "ff", "text": "Test Port",
        "driver": "r3x", "firmware": "host", "classes": ["r3x"] } ] } ] } ] })";

// A reply frame built on the request's sequence number.
using Reply = Bytes (*)(uint8_t sequence);

struct FrameCase {
  const char* name;
  Reply reply;
  uint32_t result;
  Bytes data;  // what the caller gets back
};

const FrameCase kFrameCases[] = {
    {"WellFormed",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB}; },
     0,
     {0xAA, 0xBB}},
    {"DoneWithoutData", [](uint8_t s) { return Bytes{0x80, s, 0x60, 0, 0, 0, 0, 0}; }, 0, {}},
    // The response code is the high nibble of byte 2.
    {"CodeNibbleUnknownCommand",
     [](uint8_t s) { return Bytes{0x80, s, 0x30, 0, 0, 0, 0, 0}; },
     kBadReply,
     {}},
    {"CodeInTheLowNibble",
     [](uint8_t s) { return Bytes{0x80, s, 0x08, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    {"CodeNibbleAllOnes",
     [](uint8_t s) { return Bytes{0x80, s, 0xF0, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    // The sequence field is 12 bits: the low nibble of byte 0 is its top.
    {"SequenceTopBitsSet",
     [](uint8_t s) { return Bytes{0x81, s, 0x80, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB}; },
     kWrongSequence,
     {}},
    {"SequenceTopNibbleAllOnes",
     [](uint8_t s) { return Bytes{0x8F, s, 0x60, 0, 0, 0, 0, 0}; },
     kWrongSequence,
     {}},
    {"SequenceOfTheNextRequest",
     [](uint8_t s) {
       return Bytes{0x80, static_cast<uint8_t>(s + 1), 0x80, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB};
     },
     kWrongSequence,
     {}},
    {"NotMarkedAsAReply",
     [](uint8_t s) { return Bytes{0x00, s, 0x80, 0, 0x00, 0x02, 0, 0, 0xAA, 0xBB}; },
     kWrongSequence,
     {}},
    // The length field against the data that came.
    {"LengthSaysMore",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x05, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    {"LengthSaysLess",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x01, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    {"LengthHighByteLies",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x01, 0x02, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    {"LengthZeroWithData",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x00, 0, 0, 0xAA, 0xBB}; },
     kBadReply,
     {}},
    {"DataCodeWithoutRoomForTheHeader",
     [](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0, 0}; },
     kBadReply,
     {}},
    {"FiveBytes",
     [](uint8_t s) {
       return Bytes{0x80, s, 0x80, 0, 0};
     },
     kBadReply,
     {}},
};

enum class Path { kBulk, kControl };

struct Played {
  Path path;
  FrameCase frame;
};

std::string NameOf(const Played& played) {
  return std::string(played.path == Path::kBulk ? "Bulk_" : "Control_") + played.frame.name;
}
std::string NameOf(const ::testing::TestParamInfo<Played>& info) { return NameOf(info.param); }
std::ostream& operator<<(std::ostream& out, const Played& played) { return out << NameOf(played); }

std::vector<Played> AllCases() {
  std::vector<Played> cases;
  for (Path path : {Path::kBulk, Path::kControl})
    for (const FrameCase& frame : kFrameCases) cases.push_back({path, frame});
  return cases;
}

uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

class R3xPlayedPhoneTest : public LabTest, public ::testing::WithParamInterface<Played> {
 protected:
  static constexpr char kPort[] = "0.1";

  void SetUp() override {
    LabTest::SetUp();
    std::ofstream(TestDirectory() + kCommandFile, std::ios::binary | std::ios::trunc) << kCommands;
    WriteSettings(std::string("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n") +
                  "[COMMAND_DB]\nTest_Command=" + kCommandFile + "\n");
    LoadLab(kPlayedLab);
    StartLibrary();
    const char* model = GetParam().path == Path::kBulk ? "PLAYED_BULK" : "PLAYED_CONTROL";
    ASSERT_EQ(plx_lab_plug(kPort, model, 2, nullptr), PLX_LAB_OK);
    const std::vector<HostMessage> messages = HostMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].type, kTestCommandType);
    deviceId_ = messages[0].deviceId;
  }

  uint32_t Run(Bytes& reply, int32_t timeoutMs = kCommandMs) {
    CommandRequest request = {};
    request.deviceId = deviceId_;
    std::strncpy(request.commandName, "GETVER", sizeof request.commandName - 1);
    request.interfaceType = kTestCommandType;
    request.timeoutMs = timeoutMs;
    reply.assign(512, 0);
    uint32_t length = 512;
    CommandResponse response = {0, reply.data(), &length};
    const uint32_t result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    reply.resize(std::min<uint32_t>(length, 512));
    return result;
  }

  // What the host has sent since the last take, once some has come within
  // `waitMs`.
  Bytes Sent(uint32_t waitMs = kWaitMs) {
    Bytes sent;
    if (plx_lab_wait_received(kPort, 0, 1, waitMs) != PLX_LAB_OK) return sent;
    uint32_t size = 1 << 16;
    sent.assign(size, 0);
    EXPECT_EQ(plx_lab_received(kPort, 0, sent.data(), &size), PLX_LAB_OK);
    sent.resize(size);
    return sent;
  }

  // The bulk phone: the request frame, then the reply as one IN transfer.
  Bytes PlayBulk(Reply reply) {
    const Bytes request = Sent();
    if (request.size() < kHeader) return request;
    const Bytes answer = reply(request[1]);
    EXPECT_EQ(plx_lab_respond(kPort, 0, answer.data(), static_cast<uint32_t>(answer.size())),
              PLX_LAB_OK);
    return request;
  }

  // The control phone, transfer by transfer until the command ends: each
  // setup packet (and an OUT transfer's data) as the host sent it; the
  // status read lists the reply once the request is in (byte 1 the count,
  // then its size, big-endian), the record read hands it over (4 header
  // bytes with the count in byte 1, then a big-endian length and the reply).
  Bytes PlayControl(Reply reply, std::future<uint32_t>& command) {
    Bytes request;
    Bytes answer;
    bool handedOver = false;
    while (command.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      Bytes sent = Sent(kSliceMs);
      for (size_t at = 0; at + 8 <= sent.size();) {
        const uint8_t* setup = &sent[at];
        const uint16_t length = Le16(setup + 6);
        const bool in = (setup[0] & 0x80) != 0;
        at += 8;
        if (!in) {
          EXPECT_EQ(setup[0], 0x41);
          EXPECT_EQ(setup[1], 2);
          request.assign(sent.begin() + at, sent.begin() + std::min(sent.size(), at + length));
          at += length;
          answer = request.size() >= kHeader ? reply(request[1]) : Bytes{};
          continue;
        }
        Bytes data;
        const bool listed = !answer.empty() && !handedOver;
        const uint8_t size[2] = {static_cast<uint8_t>(answer.size() >> 8),
                                 static_cast<uint8_t>(answer.size())};
        if (setup[1] == 0) {  // the status
          data = listed ? Bytes{0, 1, size[0], size[1]} : Bytes{0, 0};
        } else if (setup[1] == 1 && listed) {  // the records
          data = {0, 1, 0, 0, size[0], size[1]};
          data.insert(data.end(), answer.begin(), answer.end());
          handedOver = true;
        }
        EXPECT_EQ(plx_lab_respond(kPort, 0, data.data(), static_cast<uint32_t>(data.size())),
                  PLX_LAB_OK);
      }
    }
    return request;
  }

  uint16_t deviceId_ = 0;
};

TEST_P(R3xPlayedPhoneTest, ReplyIsReadAsTheFramingSays) {
  const FrameCase& frame = GetParam().frame;
  Bytes reply;
  std::future<uint32_t> command = std::async(std::launch::async, [&] { return Run(reply); });
  const Bytes request =
      GetParam().path == Path::kBulk ? PlayBulk(frame.reply) : PlayControl(frame.reply, command);
  const uint32_t result = command.get();
  // The request as the phone got it: no data, the opcode, length 0.
  ASSERT_EQ(request.size(), kHeader);
  EXPECT_EQ(request[0], 0);
  EXPECT_EQ(request[2] << 8 | request[3], kOpcode);
  EXPECT_EQ(request[4] << 8 | request[5], 0);
  EXPECT_EQ(result, frame.result);
  if (result == 0) {
    EXPECT_EQ(reply, frame.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, R3xPlayedPhoneTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return NameOf(info); });

// A bulk phone that answers after the command gave up: its reply waits on
// the pipe, and the next command must not take it for its own (a stale
// reply there would make every later command read its predecessor's).
class R3xLateReplyTest : public R3xPlayedPhoneTest {};

TEST_P(R3xLateReplyTest, LateBulkReplyToATimedOutCommandIsDroppedBeforeTheNext) {
  constexpr int32_t kGivesUpMs = 200;
  Bytes reply;
  std::future<uint32_t> first =
      std::async(std::launch::async, [&] { return Run(reply, kGivesUpMs); });
  const Bytes unanswered = Sent();
  ASSERT_EQ(unanswered.size(), kHeader);
  EXPECT_NE(first.get(), 0u) << "nothing answered within the time-out";
  const Bytes late = kFrameCases[0].reply(unanswered[1]);
  ASSERT_EQ(plx_lab_respond(kPort, 0, late.data(), static_cast<uint32_t>(late.size())), PLX_LAB_OK);
  std::future<uint32_t> second = std::async(std::launch::async, [&] { return Run(reply); });
  const Bytes request =
      PlayBulk([](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x02, 0, 0, 0xCC, 0xDD}; });
  ASSERT_EQ(request.size(), kHeader);
  EXPECT_NE(request[1], unanswered[1]);
  EXPECT_EQ(second.get(), 0u);
  EXPECT_EQ(reply, (Bytes{0xCC, 0xDD}));
}

// A reply so late that it comes after the next command's request: that
// command takes it (and fails as the framing says), but its own reply, which
// follows, is no later command's.
TEST_P(R3xLateReplyTest, ReplyTakenByTheNextCommandLeavesNoChainOfStaleReplies) {
  constexpr int32_t kGivesUpMs = 200;
  Bytes reply;
  std::future<uint32_t> first =
      std::async(std::launch::async, [&] { return Run(reply, kGivesUpMs); });
  const Bytes unanswered = Sent();
  ASSERT_EQ(unanswered.size(), kHeader);
  EXPECT_NE(first.get(), 0u) << "nothing answered within the time-out";
  std::future<uint32_t> second = std::async(std::launch::async, [&] { return Run(reply); });
  const Bytes secondRequest = Sent();
  ASSERT_EQ(secondRequest.size(), kHeader);
  for (uint8_t sequence : {unanswered[1], secondRequest[1]}) {
    const Bytes answer = kFrameCases[0].reply(sequence);
    ASSERT_EQ(plx_lab_respond(kPort, 0, answer.data(), static_cast<uint32_t>(answer.size())),
              PLX_LAB_OK);
  }
  EXPECT_EQ(second.get(), kWrongSequence) << "it read the first command's reply";
  std::future<uint32_t> third = std::async(std::launch::async, [&] { return Run(reply); });
  const Bytes request =
      PlayBulk([](uint8_t s) { return Bytes{0x80, s, 0x80, 0, 0x00, 0x02, 0, 0, 0xCC, 0xDD}; });
  ASSERT_EQ(request.size(), kHeader);
  EXPECT_EQ(third.get(), 0u);
  EXPECT_EQ(reply, (Bytes{0xCC, 0xDD}));
}

INSTANTIATE_TEST_SUITE_P(Late, R3xLateReplyTest,
                         ::testing::Values(Played{Path::kBulk, kFrameCases[0]}),
                         [](const auto& info) { return NameOf(info); });

}  // namespace
}  // namespace plx::test
