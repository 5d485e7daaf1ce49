#include "command/r3x_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command_result_codes.h"
#include "command/test_command.h"
#include "command_files.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;
using R3XProtocolTest = CommandTest;

TestCommand Command(uint32_t code, int32_t anyLength, int32_t payloadLength) {
  TestCommand command;
  command.name = "T";
  command.code = code;
  command.anyLength = anyLength;
  command.payloadLength = payloadLength;
  return command;
}

TEST_F(R3XProtocolTest, EncodesTheHeaderWithTheNextSequenceNumber) {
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
      {"three data bytes",
       0x20,
       Command(0x0042, 1, 0),
       {1, 2, 3},
       64,
       kOk,
       {0, 0x21, 0, 0x42, 0, 3, 0, 0, 1, 2, 3},
       nullptr},
      {"sequence wraps",
       0xFF,
       Command(0x0042, 1, 0),
       {},
       64,
       kOk,
       {0, 0, 0, 0x42, 0, 0, 0, 0},
       nullptr},
      {"frame fills the buffer",
       0x00,
       Command(0x0042, 0, 2),
       {9, 8},
       10,
       kOk,
       {0, 1, 0, 0x42, 0, 2, 0, 0, 9, 8},
       nullptr},
      {"fixed payload length missed",
       0x00,
       Command(0x0042, 0, 4),
       {1, 2, 3},
       64,
       kInvalidEncodeParam,
       {},
       "Payload length (=3) error, should be (4)"},
      {"one byte short",
       0x00,
       Command(0x0042, 1, 0),
       {9, 8},
       9,
       kEncodeBufferTooSmall,
       {},
       "No sufficient encode buffer"},
  };
  for (const Case& c : cases) {
    R3XProtocol protocol(c.sequence);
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
    if (c.result != kOk) continue;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.frame) << c.what;
    EXPECT_EQ(exchange.sequence, c.frame[1]) << c.what;
    EXPECT_EQ(buffer[c.capacity], 0xCC) << c.what;
  }
}

TEST_F(R3XProtocolTest, MissingRecordBufferLengthOrDataGive6) {
  R3XProtocol protocol(0);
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

TEST_F(R3XProtocolTest, DecodesRepliesOfItsOwnRequest) {
  constexpr uint8_t s = 0x3C;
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
      {"data follows",
       {0x80, s, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB},
       64,
       kOk,
       2,
       {0xAA, 0xBB},
       nullptr},
      {"low bits of the code byte ignored",
       {0x80, s, 0x8F, 0, 0, 1, 0, 0, 0xAA},
       64,
       kOk,
       1,
       {0xAA},
       nullptr},
      {"done without data", {0x80, s, 0x60, 0, 0, 0, 0, 0}, 64, kOk, 0, {}, nullptr},
      {"length field beyond the data",
       {0x80, s, 0x80, 0, 0, 5, 0, 0, 0xAA, 0xBB},
       64,
       kBadReply,
       0,
       {},
       "BAD PACKET RECEIVED"},
      {"other response code",
       {0x80, s, 0x30, 0, 0, 0, 0, 0},
       64,
       kBadReply,
       0,
       {},
       "Error. Response code = (3)"},
      {"five bytes", {0x80, s, 0x80, 0, 0}, 64, kBadReply, 0, {}, "BAD PACKET RECEIVED"},
      {"six bytes not marked as a reply",
       {0x00, s, 0x80, 0, 0, 0},
       64,
       kWrongSequence,
       0,
       {},
       "Wrong test command response header"},
      {"six bytes with data to follow",
       {0x80, s, 0x80, 0, 0, 0},
       64,
       kBadReply,
       0,
       {},
       "BAD PACKET RECEIVED"},
      {"high part of the sequence field set",
       {0x81, s, 0x80, 0, 0, 0, 0, 0},
       64,
       kWrongSequence,
       0,
       {},
       "Wrong test command response header"},
      {"other sequence number",
       {0x80, s + 1, 0x60, 0, 0, 0, 0, 0},
       64,
       kWrongSequence,
       0,
       {},
       "Wrong test command response header"},
      {"data larger than the buffer",
       {0x80, s, 0x80, 0, 0, 3, 0, 0, 1, 2, 3},
       2,
       kBadReply,
       0,
       {},
       "Reply data (3) larger than the buffer (2)"},
      // A capacity of 0 asks for the response code alone.
      {"capacity 0, data follows",
       {0x80, s, 0x80, 0, 0, 2, 0, 0, 0xAA, 0xBB},
       0,
       kOk,
       0,
       {},
       nullptr},
      {"capacity 0, other response code",
       {0x80, s, 0x30, 0, 0, 0, 0, 0},
       0,
       kBadReply,
       0,
       {},
       "Error. Response code = (3)"},
  };
  for (const Case& c : cases) {
    R3XProtocol protocol(s);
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
