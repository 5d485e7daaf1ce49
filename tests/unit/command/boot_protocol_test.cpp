#include "command/boot_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/boot_command.h"
#include "command/command_result_codes.h"
#include "command_files.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;
using BootProtocolTest = CommandTest;

BootCommand Command(const std::string& name, int32_t dataMode, int32_t dataLength,
                    int32_t responseMode = 0, const std::string& responseName = "") {
  BootCommand command;
  command.name = name;
  command.dataMode = dataMode;
  command.dataLength = dataLength;
  command.responseMode = responseMode;
  command.responseName = responseName;
  return command;
}

struct EncodeCase {
  const char* what;
  BootCommand command;
  Bytes data;
  uint32_t capacity;
  Result result;
  Bytes frame;  // expected on success
};

TEST_F(BootProtocolTest, EncodesFramesAndRefusesWhatDoesNotFit) {
  const EncodeCase cases[] = {
      {"no data, whatever the length column says",
       Command("ABC", 0, 7),
       {1, 2},
       64,
       kOk,
       {0x02, 'A', 'B', 'C', 0x03}},
      {"any length",
       Command("WR", 1, -1),
       {0x10, 0x03, 0x1E, 0xFF},
       64,
       kOk,
       {0x02, 'W', 'R', 0x1E, 0x10, 0x03, 0x1E, 0xFF, 0x03}},
      {"exact length",
       Command("WR", 1, 2),
       {0xAA, 0xBB},
       64,
       kOk,
       {0x02, 'W', 'R', 0x1E, 0xAA, 0xBB, 0x03}},
      {"data mode 1 without data", Command("E", 1, -1), {}, 64, kOk, {0x02, 'E', 0x1E, 0x03}},
      {"unknown data mode sends no data", Command("M", 5, 0), {9}, 64, kOk, {0x02, 'M', 0x03}},
      {"length differs from the fixed one",
       Command("WR", 1, 2),
       {1, 2, 3},
       64,
       kDataLengthMismatch,
       {}},
      {"frame exactly fills the buffer",
       Command("ABC", 0, 0),
       {},
       5,
       kOk,
       {0x02, 'A', 'B', 'C', 0x03}},
      {"one byte short", Command("ABC", 0, 0), {}, 4, kEncodeBufferTooSmall, {}},
      {"data makes it one byte short", Command("AB", 1, -1), {1, 2}, 6, kEncodeBufferTooSmall, {}},
  };
  for (const EncodeCase& c : cases) {
    BootProtocol protocol;
    CommandExchange exchange;
    Bytes buffer(c.capacity + 8, 0xCC);
    uint32_t length = c.capacity;
    const Result result =
        protocol.Encode(&c.command, c.data.empty() ? nullptr : c.data.data(),
                        static_cast<uint32_t>(c.data.size()), buffer.data(), &length, exchange);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(exchange.record, &c.command) << c.what;
    if (c.result != kOk) {
      EXPECT_EQ(length, c.capacity) << c.what;
      continue;
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.frame) << c.what;
    EXPECT_EQ(buffer[c.capacity], 0xCC) << c.what;  // nothing past the capacity
  }
  EXPECT_TRUE(log_.Contains("No sufficient encode buffer"));
}

TEST_F(BootProtocolTest, MissingRecordBufferLengthOrDataGive6) {
  BootProtocol protocol;
  BootCommand command = Command("A", 1, -1);
  uint8_t buffer[16];
  uint32_t length = sizeof buffer;
  const uint8_t data[] = {1};
  CommandExchange exchange;
  EXPECT_EQ(protocol.Encode(nullptr, data, 1, buffer, &length, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, data, 1, nullptr, &length, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, data, 1, buffer, nullptr, exchange), kInvalidEncodeParam);
  EXPECT_EQ(protocol.Encode(&command, nullptr, 1, buffer, &length, exchange), kInvalidEncodeParam);
  EXPECT_EQ(length, sizeof buffer);
}

struct DecodeCase {
  const char* what;
  BootCommand command;
  Bytes reply;
  uint32_t capacity;
  Result result;
  Bytes data;
};

TEST_F(BootProtocolTest, DecodesRepliesAgainstTheCommand) {
  const BootCommand abc = Command("GET", 0, 0, 1, "ABC");
  const BootCommand quiet = Command("GET", 0, 0, 0, "ABC");
  const BootCommand unnamed = Command("GET", 0, 0, 1, "");
  const DecodeCase cases[] = {
      {"error reply",
       abc,
       {0x02, 'E', 'R', 'R', 0x1E, 0x05, 0x03},
       64,
       kDeviceAnsweredError,
       {0x1E}},
      {"error reply ended by ETX",
       quiet,
       {0x02, 'E', 'R', 'R', 0x03},
       64,
       kDeviceAnsweredError,
       {0x03}},
      {"expected name with data",
       abc,
       {0x02, 'A', 'B', 'C', 0x1E, 0x10, 0x20, 0x03},
       64,
       kOk,
       {0x1E, 0x10, 0x20}},
      {"expected name without data", abc, {0x02, 'A', 'B', 'C', 0x03}, 64, kOk, {}},
      {"other name", abc, {0x02, 'A', 'B', 'D', 0x03}, 64, kWrongReplyName, {}},
      {"data not passed on", quiet, {0x02, 'X', 0x1E, 0x55, 0x03}, 64, kOk, {}},
      {"data that just fits", abc, {0x02, 'A', 'B', 'C', 0x1E, 1, 2, 0x03}, 3, kOk, {0x1E, 1, 2}},
      // What is not a whole frame, or does not fit, is no data to pass on.
      {"no separator, no ETX", unnamed, {0x02, 'A', 'B'}, 64, kBadReply, {}},
      {"one byte", unnamed, {0x02}, 64, kBadReply, {}},
      {"an ETX alone", unnamed, {0x03}, 64, kBadReply, {}},
      {"cut short after the separator", abc, {0x02, 'A', 'B', 'C', 0x1E, 0x10}, 64, kBadReply, {}},
      {"data beyond the capacity",
       abc,
       {0x02, 'A', 'B', 'C', 0x1E, 1, 2, 3, 4, 0x03},
       3,
       kBadReply,
       {}},
      {"cut short, data not passed on", quiet, {0x02, 'X', 0x1E, 0x55}, 64, kOk, {}},
      {"error reply cut short", abc, {0x02, 'E', 'R', 'R', 0x1E}, 64, kDeviceAnsweredError, {0x1E}},
  };
  for (const DecodeCase& c : cases) {
    BootProtocol protocol;
    CommandExchange exchange;
    exchange.record = &c.command;
    Bytes data(c.capacity + 4, 0xCC);
    uint32_t length = c.capacity;
    CommandResponse response = {0, data.data(), &length};
    EXPECT_EQ(
        protocol.Decode(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &response, exchange),
        c.result)
        << c.what;
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), c.data) << c.what;
    EXPECT_EQ(data[c.capacity], 0xCC) << c.what;
  }
}

TEST_F(BootProtocolTest, NothingToDecodeChangesNothing) {
  BootProtocol protocol;
  const BootCommand command = Command("A", 0, 0, 1, "A");
  CommandExchange exchange;
  exchange.record = &command;
  const uint8_t reply[] = {0x02, 'E', 'R', 'R', 0x03};
  uint8_t data[4] = {};
  uint32_t length = sizeof data;
  CommandResponse noData = {0, nullptr, &length};
  CommandResponse noLength = {0, data, nullptr};
  CommandResponse response = {0, data, &length};
  EXPECT_EQ(protocol.Decode(nullptr, 5, &response, exchange), kOk);
  EXPECT_EQ(protocol.Decode(reply, 5, &noData, exchange), kOk);
  EXPECT_EQ(protocol.Decode(reply, 5, &noLength, exchange), kOk);
  EXPECT_EQ(length, sizeof data);
}

// A phone that stays silent until the read gives up sends no bytes at all:
// no reply for a command that passes its reply on, while one that does not
// (a reboot) may get none.
TEST_F(BootProtocolTest, NoBytesAtAllIsNoReplyForACommandThatPassesItsData) {
  struct Case {
    BootCommand command;
    Result result;
  };
  const Case cases[] = {{Command("A", 0, 0, 1, "A"), kBadReply}, {Command("A", 0, 0, 0), kOk}};
  const uint8_t reply[] = {0x02};
  for (const Case& c : cases) {
    BootProtocol protocol;
    CommandExchange exchange;
    exchange.record = &c.command;
    uint8_t data[4] = {};
    uint32_t length = 0;  // the bytes read
    CommandResponse response = {0, data, &length};
    log_.Mark();
    EXPECT_EQ(protocol.Decode(reply, 0, &response, exchange), c.result) << c.command.responseMode;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(log_.Contains("No response data"), c.result != kOk);
  }
}

// Two phones share one database, so one protocol object: each reply is read
// against its own command even when the other phone encoded in between.
TEST_F(BootProtocolTest, InterleavedCommandsDecodeAgainstTheirOwnRecords) {
  BootProtocol protocol;
  const BootCommand first = Command("ONE", 0, 0, 1, "R1");
  const BootCommand second = Command("TWO", 0, 0, 1, "R2");
  uint8_t frame[16];
  uint32_t length = sizeof frame;
  CommandExchange firstExchange, secondExchange;
  ASSERT_EQ(protocol.Encode(&first, nullptr, 0, frame, &length, firstExchange), kOk);
  length = sizeof frame;
  ASSERT_EQ(protocol.Encode(&second, nullptr, 0, frame, &length, secondExchange), kOk);
  const uint8_t reply[] = {0x02, 'R', '1', 0x1E, 0x42, 0x03};
  uint8_t data[8];
  uint32_t dataLength = sizeof data;
  CommandResponse response = {0, data, &dataLength};
  EXPECT_EQ(protocol.Decode(reply, sizeof reply, &response, firstExchange), kOk);
  EXPECT_EQ(dataLength, 2u);
  dataLength = sizeof data;
  EXPECT_EQ(protocol.Decode(reply, sizeof reply, &response, secondExchange), kWrongReplyName);
}

}  // namespace
}  // namespace plx::test
