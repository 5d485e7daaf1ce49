#include "command/dadu_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command_result_codes.h"
#include "command/test_command.h"
#include "command_files.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;
using DADUProtocolTest = CommandTest;

TestCommand Command(uint32_t code, int32_t anyLength, int32_t payloadLength) {
  TestCommand command;
  command.name = "T";
  command.code = code;
  command.anyLength = anyLength;
  command.payloadLength = payloadLength;
  return command;
}

TEST_F(DADUProtocolTest, EncodesTheHeaderWithTheNextSequenceNumber) {
  struct Case {
    const char* what;
    uint8_t sequence;  // before the request
    TestCommand command;
    Bytes data;
    uint32_t capacity;
    Result result;
    Bytes frame;
    const char* line;
  };
  const Case cases[] = {
      {"payload of two bytes",
       0x10,
       Command(0x1234, 1, 0),
       {0xAA, 0xBB},
       64,
       kOk,
       {0, 0x11, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB},
       nullptr},
      {"sequence wraps from FF to 00",
       0xFF,
       Command(0x0001, 0, 0),
       {},
       64,
       kOk,
       {0, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       nullptr},
      {"only the low 16 bits of the code",
       0x00,
       Command(0xABCD0042, 1, 0),
       {},
       64,
       kOk,
       {0, 0x01, 0, 0x42, 0, 0, 0, 0, 0, 0, 0, 0},
       nullptr},
      {"fixed payload length met",
       0x00,
       Command(0x0002, 0, 1),
       {7},
       13,
       kOk,
       {0, 0x01, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 7},
       nullptr},
      {"fixed payload length missed",
       0x00,
       Command(0x0002, 0, 4),
       {1, 2, 3},
       64,
       kInvalidEncodeParam,
       {},
       "Payload length (=3) error, should be (4)"},
      {"one byte short",
       0x00,
       Command(0x0002, 1, 0),
       {7},
       12,
       kEncodeBufferTooSmall,
       {},
       "No sufficient encode buffer"},
  };
  for (const Case& c : cases) {
    DADUProtocol protocol(c.sequence);
    CommandExchange exchange;
    Bytes buffer(c.capacity + 8, 0xCC);
    uint32_t length = c.capacity;
    log_.Mark();
    EXPECT_EQ(
        protocol.Encode(&c.command, c.data.empty() ? nullptr : c.data.data(),
                        static_cast<uint32_t>(c.data.size()), buffer.data(), &length, exchange),
        c.result)
        << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line)) << c.what;
    }
    if (c.result != kOk) {
      EXPECT_EQ(protocol.Sequence(), c.sequence) << c.what << ": a refused request takes no number";
      continue;
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.frame) << c.what;
    EXPECT_EQ(exchange.sequence, c.frame[1]) << c.what;
    EXPECT_EQ(buffer[c.capacity], 0xCC) << c.what;
  }
}

TEST_F(DADUProtocolTest, MissingRecordBufferLengthOrDataGive6) {
  DADUProtocol protocol(0);
  const TestCommand command = Command(1, 1, 0);
  uint8_t buffer[32];
  uint32_t length = sizeof buffer;
  const uint8_t data[] = {1};
  CommandExchange exchange;
  EXPECT_EQ(protocol.Encode(nullptr, data, 1, buffer, &length, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, data, 1, nullptr, &length, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, data, 1, buffer, nullptr, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, nullptr, 1, buffer, &length, exchange), kInvalidEncodeParam);
  EXPECT_TRUE(log_.Contains("Invalid param for encoding"));
}

TEST_F(DADUProtocolTest, DecodesRepliesOfItsOwnRequest) {
  constexpr uint8_t s = 0x5A;
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t capacity;
    Result result;
    uint32_t length;
    Bytes data;
    const char* line;
  };
  const Case cases[] = {
      {"status 8 with a payload",
       {0x80, s, 0x12, 0x34, 0, 8, 0, 0, 0, 0, 0, 1, 0x55},
       64,
       kOk,
       1,
       {0x55},
       nullptr},
      {"status 6",
       {0x80, s, 0x12, 0x34, 0, 6, 0, 0, 0, 0, 0, 1, 0x55},
       64,
       kOk,
       1,
       {0x55},
       nullptr},
      {"error flag: 20, payload still given",
       {0x84, s, 0x12, 0x34, 0, 8, 0, 0, 0, 0, 0, 1, 0x55},
       64,
       kTestReplyFailed,
       1,
       {0x55},
       nullptr},
      {"failed status: 22, payload still given",
       {0x80, s, 0x12, 0x34, 0, 0x81, 0, 0, 0, 0, 0, 1, 0x55},
       64,
       kTestCommandFailed,
       1,
       {0x55},
       nullptr},
      {"failed status wins over the error flag",
       {0x84, s, 0, 0, 0, 0x81, 0, 0, 0, 0, 0, 0},
       64,
       kTestCommandFailed,
       0,
       {},
       nullptr},
      {"other sequence number",
       {0x80, s + 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0},
       64,
       kWrongSequence,
       0,
       {},
       "Wrong test command response header"},
      {"eleven bytes",
       {0x80, s, 0, 0, 0, 8, 0, 0, 0, 0, 0},
       64,
       kTestReplyFailed,
       0,
       {},
       "Bad packet received"},
      {"not marked as a reply",
       {0x00, s, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0},
       64,
       kWrongSequence,
       0,
       {},
       "Wrong test command response header"},
      {"status neither 6 nor 8 nor failed",
       {0x80, s, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0},
       64,
       kTestReplyFailed,
       0,
       {},
       "Fail to get test command response"},
      {"payload length beyond the bytes received",
       {0x80, s, 0, 0, 0, 8, 0, 0, 0, 0, 0, 9, 0x55},
       64,
       kTestReplyFailed,
       0,
       {},
       "Payload length (9) beyond the reply (1) or the buffer (64)"},
      {"payload length near 4 GiB",
       {0x80, s, 0, 0, 0, 8, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x55},
       64,
       kTestReplyFailed,
       0,
       {},
       nullptr},
      {"payload larger than the buffer",
       {0x80, s, 0, 0, 0, 8, 0, 0, 0, 0, 0, 3, 1, 2, 3},
       2,
       kTestReplyFailed,
       0,
       {},
       "Payload length (3) beyond the reply (3) or the buffer (2)"},
      // A capacity of 0 asks for the status alone: the phone's failure counts.
      {"capacity 0, failed status",
       {0x80, s, 0x12, 0x34, 0, 0x81, 0, 0, 0, 0, 0, 1, 0x55},
       0,
       kTestCommandFailed,
       0,
       {},
       nullptr},
      {"capacity 0, status 8 with a payload",
       {0x80, s, 0x12, 0x34, 0, 8, 0, 0, 0, 0, 0, 1, 0x55},
       0,
       kOk,
       0,
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    DADUProtocol protocol(s);
    CommandExchange exchange;
    exchange.sequence = s;
    Bytes data(c.capacity + 8, 0xCC);
    uint32_t length = c.capacity;
    CommandResponse response{};
    response.data = data.data();
    response.length = &length;
    log_.Mark();
    EXPECT_EQ(
        protocol.Decode(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &response, exchange),
        c.result)
        << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line)) << c.what;
    }
    EXPECT_EQ(length, c.length) << c.what;
    EXPECT_EQ(Bytes(data.begin(), data.begin() + c.length), c.data) << c.what;
    EXPECT_EQ(data[c.capacity], 0xCC) << c.what;
  }
}

}  // namespace
}  // namespace plx::test
