// QC diagnostic packets: byte-exact requests, and what each kind of reply
// decodes to, with the log line of each failure. The expected frames were
// worked out apart from this code; the CRC check value pins the CRC itself.
#include "command/qc_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "command/crc16_x25.h"
#include "command/hdlc_framing.h"
#include "command/qc_command.h"
#include "library_fixture.h"

namespace plx {
namespace {

using Bytes = std::vector<uint8_t>;

QCCommand Command(uint32_t code, std::optional<std::pair<uint32_t, uint32_t>> subsystem = {}) {
  QCCommand command;
  command.name = "cmd";
  command.code = code;
  if (subsystem) {
    command.hasSubsystem = true;
    command.subsystemId = subsystem->first;
    command.subsystemCommand = subsystem->second;
  }
  return command;
}

class QCProtocolTest : public test::LibraryTest {
 protected:
  QCProtocol protocol;
  CommandExchange exchange;
};

struct EncodeCase {
  const char* name;
  QCCommand command;
  Bytes data;
  uint32_t capacity;
  Result result;
  Bytes frame;      // on success
  uint32_t length;  // the length afterwards
  const char* logLine;
};

const EncodeCase kEncodeCases[] = {
    {"code alone", Command(0x0C), {}, 100, kOk, {0x0C, 0x14, 0x3A, 0x7E}, 4, nullptr},
    {"subsystem header and data",
     Command(0x4B, {{0x12, 0x0034}}),
     {0xAA},
     100,
     kOk,
     {0x4B, 0x12, 0x34, 0x00, 0xAA, 0xF1, 0x5C, 0x7E},
     8,
     nullptr},
    {"only the low bytes of the record's fields",
     Command(0x14B, {{0x7712, 0xFF0034}}),
     {0xAA},
     100,
     kOk,
     {0x4B, 0x12, 0x34, 0x00, 0xAA, 0xF1, 0x5C, 0x7E},
     8,
     nullptr},
    {"flag and escape in the data",
     Command(0x0C),
     {0x7E, 0x7D},
     100,
     kOk,
     {0x0C, 0x7D, 0x5E, 0x7D, 0x5D, 0xD9, 0xA1, 0x7E},
     8,
     nullptr},
    {"CRC low byte is an escape",
     Command(0x19),
     {},
     100,
     kOk,
     {0x19, 0x38, 0x7D, 0x5D, 0x7E},
     5,
     nullptr},
    {"CRC high byte is a flag",
     Command(0x60),
     {},
     100,
     kOk,
     {0x60, 0x7D, 0x5E, 0x93, 0x7E},
     5,
     nullptr},
    {"subsystem CRC ends in a flag",
     Command(0x4B, {{0x12, 0x0034}}),
     {0x01, 0x02},
     100,
     kOk,
     {0x4B, 0x12, 0x34, 0x00, 0x01, 0x02, 0x67, 0x7D, 0x5E, 0x7E},
     10,
     nullptr},
    {"capacity of exactly the stuffed frame",
     Command(0x19),
     {},
     5,
     kOk,
     {0x19, 0x38, 0x7D, 0x5D, 0x7E},
     5,
     nullptr},
    {"capacity below the packet",
     Command(0x0C),
     {0x01},
     4,
     kEncodeBufferTooSmall,
     {},
     4,
     "No sufficient encode buffer"},
    // The packet fits unstuffed, not stuffed: the length tells what is needed.
    {"capacity below the stuffed frame",
     Command(0x19),
     {},
     4,
     kEncodeBufferTooSmall,
     {},
     5,
     "No sufficient encode buffer"},
    {"data of every byte a flag",
     Command(0x0C),
     Bytes(3, 0x7E),
     9,
     kEncodeBufferTooSmall,
     {},
     10,
     "No sufficient encode buffer"},
};

TEST_F(QCProtocolTest, EncodesRequestsByteForByte) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    Bytes buffer(c.capacity + 16, 0xEE);
    uint32_t length = c.capacity;
    EXPECT_EQ(protocol.Encode(&c.command, c.data.data(), static_cast<uint32_t>(c.data.size()),
                              buffer.data(), &length, exchange),
              c.result);
    EXPECT_EQ(length, c.length);
    if (c.result == kOk) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.frame);
      EXPECT_EQ(exchange.record, &c.command);
    }
    // Nothing past the capacity is touched.
    EXPECT_EQ(Bytes(buffer.begin() + c.capacity, buffer.end()), Bytes(16, 0xEE));
    EXPECT_EQ(log_.Contains(c.logLine ? c.logLine : "No sufficient encode buffer"),
              c.logLine != nullptr);
  }
}

TEST_F(QCProtocolTest, RefusesToEncodeWithoutRecordBufferLengthOrData) {
  const QCCommand command = Command(0x0C);
  const uint8_t data[] = {1};
  uint8_t buffer[16] = {};
  uint32_t length = sizeof buffer;
  struct Missing {
    const char* name;
    const CommandRecord* record;
    const uint8_t* data;
    uint32_t dataLength;
    uint8_t* buffer;
    uint32_t* length;
  } const cases[] = {
      {"record", nullptr, data, 1, buffer, &length},
      {"data", &command, nullptr, 1, buffer, &length},
      {"buffer", &command, data, 1, nullptr, &length},
      {"length", &command, data, 1, buffer, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    EXPECT_EQ(protocol.Encode(c.record, c.data, c.dataLength, c.buffer, c.length, exchange),
              kInvalidEncodeParam);
    EXPECT_TRUE(log_.Contains("Invalid param for encoding"));
    EXPECT_EQ(length, sizeof buffer);
  }
  // No data needs no pointer.
  EXPECT_EQ(protocol.Encode(&command, nullptr, 0, buffer, &length, exchange), kOk);
}

struct DecodeCase {
  const char* name;
  Bytes reply;
  uint32_t capacity;
  Result result;
  Bytes data;  // on success
  const char* logLine;
};

const char kConvert[] = "Failed to convert response data to host format";
const char kCrc[] = "CRC error when parsing response data";
const char kRejected[] = "Response msg indicates that the request msg is incorrect.";

const DecodeCase kDecodeCases[] = {
    {"subsystem reply gives its data alone",
     {0x4B, 0x12, 0x34, 0x00, 0xAA, 0xF1, 0x5C, 0x7E},
     100,
     kOk,
     {0xAA},
     nullptr},
    {"plain reply strips one header byte",
     {0x0C, 0x01, 0x02, 0xA5, 0x59, 0x7E},
     100,
     kOk,
     {0x01, 0x02},
     nullptr},
    {"stuffed data and CRC",
     {0x0C, 0x7D, 0x5E, 0x7D, 0x5D, 0xD9, 0xA1, 0x7E},
     100,
     kOk,
     {0x7E, 0x7D},
     nullptr},
    {"header and CRC, no data", {0x0C, 0x14, 0x3A, 0x7E}, 100, kOk, {}, nullptr},
    {"data exactly the capacity",
     {0x0C, 0x01, 0x02, 0xA5, 0x59, 0x7E},
     2,
     kOk,
     {0x01, 0x02},
     nullptr},
    {"rejected command", {0x13, 0x0C, 0x00, 0x00, 0x7E}, 100, kRejectedCommand, {}, kRejected},
    {"rejected parameters before any CRC check",
     {0x14, 0x01},
     100,
     kRejectedParameters,
     {},
     kRejected},
    {"rejected length", {0x15}, 100, kRejectedLength, {}, kRejected},
    {"rejected in this mode", {0x18, 0x7E}, 100, kRejectedInMode, {}, kRejected},
    {"rejected while locked", {0x42, 0x7E}, 100, kRejectedLocked, {}, kRejected},
    {"no closing flag", {0x0C, 0x01, 0x02, 0xA5, 0x59}, 100, kBadReply, {}, kConvert},
    {"wrong CRC", {0x0C, 0x01, 0x02, 0xA5, 0x58, 0x7E}, 100, kBadReply, {}, kCrc},
    {"two frames in one read",
     {0x0C, 0x14, 0x3A, 0x7E, 0x0C, 0x14, 0x3A, 0x7E},
     100,
     kBadReply,
     {},
     kConvert},
    {"escape before the flag", {0x0C, 0x14, 0x3A, 0x7D, 0x7E}, 100, kBadReply, {}, kConvert},
    {"flag alone", {0x7E}, 100, kBadReply, {}, kConvert},
    {"shorter than a header and CRC", {0x0C, 0x14, 0x7E}, 100, kBadReply, {}, kConvert},
    // Four bytes whose CRC checks out but that are shorter than their 4-byte
    // header and CRC: no negative length.
    {"subsystem reply shorter than its header",
     {0x4B, 0xAF, 0x0C, 0x7E},
     100,
     kBadReply,
     {},
     kConvert},
    {"data larger than the response buffer",
     {0x0C, 0x01, 0x02, 0xA5, 0x59, 0x7E},
     1,
     kBadReply,
     {},
     "Response data larger than the response buffer"},
};

TEST_F(QCProtocolTest, DecodesEachKindOfReply) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    Bytes data(c.capacity + 16, 0xEE);
    uint32_t length = c.capacity;
    CommandResponse response{0, data.data(), &length};
    EXPECT_EQ(
        protocol.Decode(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &response, exchange),
        c.result);
    if (c.result == kOk) {
      EXPECT_EQ(length, c.data.size());
      EXPECT_EQ(Bytes(data.begin(), data.begin() + length), c.data);
    } else {
      // A failed decode never reports more than the buffer holds.
      EXPECT_LE(length, c.capacity);
    }
    EXPECT_EQ(Bytes(data.begin() + c.capacity, data.end()), Bytes(16, 0xEE));
    if (c.logLine) {
      EXPECT_TRUE(log_.Contains(c.logLine));
    } else {
      EXPECT_TRUE(log_.Lines().empty());
    }
  }
}

TEST_F(QCProtocolTest, DecodeWithoutReplyOrBufferChangesNothing) {
  const uint8_t reply[] = {0x13};
  uint8_t data[4] = {};
  uint32_t length = sizeof data;
  CommandResponse response{0, data, &length};
  CommandResponse noData{0, nullptr, &length};
  CommandResponse noLength{0, data, nullptr};
  EXPECT_EQ(protocol.Decode(nullptr, 1, &response, exchange), kOk);
  EXPECT_EQ(protocol.Decode(reply, 1, &noData, exchange), kOk);
  EXPECT_EQ(protocol.Decode(reply, 1, &noLength, exchange), kOk);
  EXPECT_EQ(protocol.Decode(reply, 1, nullptr, exchange), kOk);
  EXPECT_EQ(length, sizeof data);
}

// A read that timed out gives no bytes; that is no reply, not an empty one.
TEST_F(QCProtocolTest, NoBytesAtAllIsNoReply) {
  const uint8_t reply[] = {0x0C};
  uint8_t data[4] = {};
  uint32_t length = 0;
  CommandResponse response{0, data, &length};
  EXPECT_EQ(protocol.Decode(reply, 0, &response, exchange), kBadReply);
  EXPECT_TRUE(log_.Contains("No response data"));
  EXPECT_EQ(protocol.Decode(reply, 0, nullptr, exchange), kBadReply);
}

TEST_F(QCProtocolTest, DecodesWhatItEncodes) {
  // A reply frame is framed as a request is: the encoder's output, read back.
  const QCCommand command = Command(0x4B, {{0x7E, 0x7D7E}});
  for (size_t size : {0u, 1u, 100u, 2000u}) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 0x7B);
    Bytes frame(5000);
    uint32_t length = static_cast<uint32_t>(frame.size());
    ASSERT_EQ(protocol.Encode(&command, payload.data(), static_cast<uint32_t>(size), frame.data(),
                              &length, exchange),
              kOk);
    Bytes data(size);
    uint32_t capacity = static_cast<uint32_t>(size);
    CommandResponse response{0, data.data(), &capacity};
    ASSERT_EQ(protocol.Decode(frame.data(), length, &response, exchange), kOk) << size;
    EXPECT_EQ(data, payload) << size;
  }
}

// The frame of a request built with the plain loops: the bit-at-a-time CRC
// and the byte-by-byte stuffing.
Bytes PlainFrame(const QCCommand& command, const Bytes& data) {
  Bytes packet{static_cast<uint8_t>(command.code)};
  if (command.hasSubsystem) {
    packet.push_back(static_cast<uint8_t>(command.subsystemId));
    packet.push_back(static_cast<uint8_t>(command.subsystemCommand));
    packet.push_back(static_cast<uint8_t>(command.subsystemCommand >> 8));
  }
  packet.insert(packet.end(), data.begin(), data.end());
  const uint16_t crc = Crc16X25Reference(packet.data(), packet.size());
  packet.push_back(static_cast<uint8_t>(crc));
  packet.push_back(static_cast<uint8_t>(crc >> 8));
  Bytes frame(StuffedCapacity(packet.size()));
  frame.resize(StuffReference(packet.data(), packet.size(), frame.data()));
  frame.push_back(0x7E);
  return frame;
}

// Random payloads of every density of flag and escape bytes, long enough
// for the vector loops: the request is the plain loops' frame byte for
// byte, and that frame read as a reply gives the payload back.
TEST_F(QCProtocolTest, EncodesAndDecodesRandomFramesAsThePlainLoopsDo) {
  std::mt19937 random(5);
  const QCCommand commands[] = {Command(0x0C), Command(0x4B, {{0x12, 0x7D7E}})};
  for (int round = 0; round < 300; ++round) {
    const QCCommand& command = commands[round % 2];
    const unsigned density = 1 + random() % 64;
    Bytes payload(random() % 5000);
    for (auto& b : payload) {
      b = static_cast<uint8_t>(random());
      if (random() % density == 0) b = random() % 2 ? 0x7E : 0x7D;
    }
    const Bytes expected = PlainFrame(command, payload);
    Bytes frame(expected.size());
    uint32_t length = static_cast<uint32_t>(frame.size());
    ASSERT_EQ(protocol.Encode(&command, payload.data(), static_cast<uint32_t>(payload.size()),
                              frame.data(), &length, exchange),
              kOk)
        << round;
    ASSERT_EQ(Bytes(frame.begin(), frame.begin() + length), expected) << round;

    Bytes data(payload.size());
    uint32_t capacity = static_cast<uint32_t>(data.size());
    CommandResponse response{0, data.data(), &capacity};
    ASSERT_EQ(protocol.Decode(expected.data(), static_cast<uint32_t>(expected.size()), &response,
                              exchange),
              kOk)
        << round;
    ASSERT_EQ(capacity, payload.size()) << round;
    ASSERT_EQ(data, payload) << round;
  }
}

// Packets carry no sequence number: of the frames read, the reply is the
// first whose command code (and for 0x4B subsystem and command) is the
// request's, or that starts with a rejection code. The CRC is the decoder's
// to check; here only the headers count.
struct FindReplyCase {
  const char* name;
  QCCommand command;
  Bytes bytes;
  ReplySpan span;
};

const QCCommand kStatus = Command(0x0C);
const QCCommand kLoopback = Command(0x4B, {{0x12, 0x0034}});

const FindReplyCase kFindReplyCases[] = {
    {"the reply alone", kStatus, {0x0C, 0x01, 0x02, 0x7E}, {0, 4, true}},
    {"a late reply to an NV write first",
     kStatus,
     {0x27, 0x05, 0x06, 0x7E, 0x0C, 0x01, 0x02, 0x7E},
     {4, 4, true}},
    {"an event report after the reply",
     kStatus,
     {0x0C, 0x01, 0x7E, 0x60, 0x00, 0x7E},
     {0, 3, true}},
    {"a rejection answers any request", kStatus, {0x27, 0x7E, 0x13, 0x0C, 0x7E}, {2, 3, true}},
    {"an empty frame is skipped", kStatus, {0x7E, 0x0C, 0x7E}, {1, 2, true}},
    {"the start of the reply", kStatus, {0x27, 0x7E, 0x0C, 0x01}, {2, 2, false}},
    {"nothing but other frames", kStatus, {0x27, 0x01, 0x7E, 0x60, 0x7E}, {5, 0, false}},
    {"nothing read", kStatus, {}, {0, 0, false}},
    {"another subsystem command",
     kLoopback,
     {0x4B, 0x12, 0x35, 0x00, 0x7E, 0x4B, 0x12, 0x34, 0x00, 0x7E},
     {5, 5, true}},
    {"another subsystem", kLoopback, {0x4B, 0x13, 0x34, 0x00, 0x7E}, {5, 0, false}},
    {"a subsystem header cut short", kLoopback, {0x4B, 0x12, 0x7E}, {3, 0, false}},
    // The header is read unstuffed: 0x7D 0x5E is 0x7E.
    {"a stuffed header byte",
     Command(0x4B, {{0x7E, 0x0034}}),
     {0x4B, 0x7D, 0x5E, 0x34, 0x00, 0x7E},
     {0, 6, true}},
};

TEST_F(QCProtocolTest, ReplyIsTheFrameThatAnswersTheRequest) {
  for (const FindReplyCase& c : kFindReplyCases) {
    SCOPED_TRACE(c.name);
    CommandExchange own;
    own.record = &c.command;
    const ReplySpan span =
        protocol.FindReply(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), own);
    EXPECT_EQ(span.skip, c.span.skip);
    EXPECT_EQ(span.length, c.span.length);
    EXPECT_EQ(span.whole, c.span.whole);
  }
}

// A caller without room asks whether the phone took the request: a good
// reply gives 0 and nothing copied, a rejection its code.
TEST_F(QCProtocolTest, CapacityZeroGivesTheResultAlone) {
  const Bytes good = {0x0C, 0x01, 0x02, 0xA5, 0x59, 0x7E};
  const Bytes rejected = {0x14, 0x0C, 0x7E};
  uint8_t data[1] = {0xEE};
  uint32_t length = 0;
  CommandResponse response{0, data, &length};
  EXPECT_EQ(protocol.Decode(good.data(), static_cast<uint32_t>(good.size()), &response, exchange),
            kOk);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data[0], 0xEE);
  EXPECT_EQ(
      protocol.Decode(rejected.data(), static_cast<uint32_t>(rejected.size()), &response, exchange),
      kRejectedParameters);
}

}  // namespace
}  // namespace plx
