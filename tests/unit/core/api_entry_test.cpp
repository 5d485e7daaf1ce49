#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "library_fixture.h"

namespace plx::test {
namespace {

class ApiEntryTest : public LibraryTest {};

TEST_F(ApiEntryTest, UnlistedOpcodesGive3AndLogTheCodeInTenCharacters) {
  const struct {
    int32_t opcode;
    const char* line;
  } cases[] = {
      {2, "opcode = (0x00000002), (->), (3)"},
      {0x10000002, "opcode = (0x10000002), (->), (3)"},
      {0x10000008, "opcode = (0x10000008), (->), (3)"},
      {-1, "opcode = (0xffffffff), (->), (3)"},
  };
  for (const auto& c : cases) {
    log_.Mark();
    ResultRecord output = {77};
    EXPECT_EQ(Call(c.opcode, nullptr, &output), PLX_RESULT_UNKNOWN_OPCODE);
    EXPECT_EQ(output.result, PLX_RESULT_UNKNOWN_OPCODE);
    const auto lines = log_.Matching(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_NE(lines[0].find("||I] api+"), std::string::npos) << lines[0];
  }
}

TEST_F(ApiEntryTest, NullOutputIsAllowedAndStopBeforeStartLogsNothing) {
  EXPECT_EQ(Call(0x7, nullptr, nullptr), PLX_RESULT_UNKNOWN_OPCODE);
  log_.Mark();
  ResultRecord output = {99};
  EXPECT_EQ(Call(OP_STOP, nullptr, &output), PLX_RESULT_OK);
  EXPECT_EQ(output.result, PLX_RESULT_OK);
  EXPECT_EQ(Call(OP_STOP, nullptr, nullptr), PLX_RESULT_OK);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ApiEntryTest, DeviceOperationsWithoutSessionOrTypeRefuse) {
  DeviceRequest device = {5};
  DeviceRequest big = {1000};
  SwitchRequest flash = {5, {}, 0};
  SwitchRequest mode = {5, {}, 3};
  InterfaceIORequest noType = {5, {}, nullptr, 0, 0, 0};
  InterfaceIORequest typed = {5, {}, nullptr, 0, 0, 2};
  CommandRequest command = {};
  command.deviceId = 5;
  const struct {
    int32_t opcode;
    void* input;
    uint32_t expected;
  } cases[] = {
      {OP_GET_DEVICE_STRINGS, &device, PLX_RESULT_NO_DEVICE},
      {OP_GET_DEVICE_INFO, &big, PLX_RESULT_NO_DEVICE},
      {OP_GET_NETWORK_TYPES, &device, PLX_RESULT_NO_DEVICE},
      {OP_SWITCH, &flash, PLX_RESULT_NO_DEVICE},
      {OP_SWITCH, &mode, PLX_RESULT_NO_DEVICE},
      {OP_READ_INTERFACE, &noType, PLX_RESULT_NO_INTERFACE_TYPE},
      {OP_WRITE_INTERFACE, &noType, PLX_RESULT_NO_INTERFACE_TYPE},
      {OP_WRITE_INTERFACE, &typed, PLX_RESULT_NO_DEVICE},
      {OP_RUN_COMMAND, &command, PLX_RESULT_NO_INTERFACE_TYPE},
  };
  for (const auto& c : cases) {
    ResultRecord output = {0};
    EXPECT_EQ(Call(c.opcode, c.input, &output), c.expected) << std::hex << c.opcode;
    EXPECT_EQ(output.result, c.expected);
  }
}

TEST_F(ApiEntryTest, NullInputRecordGivesItsOwnCode) {
  for (int32_t opcode :
       {OP_START, OP_SWITCH, OP_GET_DEVICE_STRINGS, OP_RUN_COMMAND, OP_GET_DEVICE_INFO,
        OP_GET_NETWORK_TYPES, OP_WRITE_INTERFACE, OP_READ_INTERFACE}) {
    ResultRecord output = {0};
    EXPECT_EQ(Call(opcode, nullptr, &output), PLX_RESULT_NULL_INPUT) << std::hex << opcode;
    EXPECT_EQ(output.result, PLX_RESULT_NULL_INPUT);
  }
}

TEST_F(ApiEntryTest, DeviceStringsAreCutTo255Characters) {
  TestSession* session = InsertSession(7, 100);
  session->SetTexts(std::string(300, 'p'), "pid_1234", std::string(300, 'x'));
  DeviceRequest request = {7};
  DeviceStrings strings;
  std::memset(&strings, 0x55, sizeof strings);
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_EQ(strings.result, 0u);
  EXPECT_EQ(std::string(strings.productText), std::string(255, 'p'));
  EXPECT_STREQ(strings.pidText, "pid_1234");
  EXPECT_EQ(std::string(strings.pathText), std::string(255, 'x'));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&strings)[0x303], 0);
}

TEST_F(ApiEntryTest, IdsFrom1000AreRefusedOnlyWhereChecked) {
  InsertSession(1000, 100);
  DeviceRequest request = {1000};
  EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, nullptr), PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(Call(OP_GET_NETWORK_TYPES, &request, nullptr), PLX_RESULT_NO_DEVICE);
}

TEST_F(ApiEntryTest, InterfaceIoReachesTheInterfaceOfThatType) {
  TestSession* session = InsertSession(3, 100);
  auto port = session->AddInterface(21, "\\\\?\\usb#vid_1&pid_2&mi_01#x#{guid}");
  port->reply = "pong";

  uint8_t bytes[] = {'p', 'i', 'n', 'g'};
  InterfaceIORequest write = {3, {}, bytes, sizeof bytes, 250, 21};
  EXPECT_EQ(Call(OP_WRITE_INTERFACE, &write, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(port->written, "ping");
  EXPECT_EQ(port->lastTimeout, 250u);

  uint8_t buffer[3] = {};
  InterfaceIORequest read = {3, {}, buffer, sizeof buffer, 100, 21};
  EXPECT_EQ(Call(OP_READ_INTERFACE, &read, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(read.length, 3u);  // bounded by the caller's capacity
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "pon");

  InterfaceIORequest other = {3, {}, buffer, sizeof buffer, 100, 2};
  EXPECT_EQ(Call(OP_READ_INTERFACE, &other, nullptr), PLX_RESULT_NO_DEVICE);

  // A null buffer with a length is refused before the interface sees it.
  InterfaceIORequest nothing = {3, {}, nullptr, 16, 100, 21};
  EXPECT_EQ(Call(OP_READ_INTERFACE, &nothing, nullptr), PLX_RESULT_NULL_INPUT);
  EXPECT_EQ(Call(OP_WRITE_INTERFACE, &nothing, nullptr), PLX_RESULT_NULL_INPUT);
  nothing.length = 0;
  EXPECT_EQ(Call(OP_WRITE_INTERFACE, &nothing, nullptr), PLX_RESULT_OK);
}

TEST_F(ApiEntryTest, FlashOnSessionWithoutTestInterfaceGives8AndHidesTheReply) {
  InsertSession(4, 100);
  SwitchRequest flash = {4, {}, 0};
  ResultRecord output = {0};
  EXPECT_EQ(Call(OP_SWITCH, &flash, &output), PLX_RESULT_NO_INTERFACE_TYPE);
  EXPECT_EQ(output.result, PLX_RESULT_NO_INTERFACE_TYPE);
  EXPECT_TRUE(log_.Contains("Device interface not found."));
}

TEST_F(ApiEntryTest, RawCommandWritesTheNameAndCopiesTheReply) {
  TestSession* session = InsertSession(6, 100);
  auto raw = session->AddInterface(3, "\\\\?\\usb#vid_1&pid_2&mi_02#x#{guid}");
  raw->reply = "OK-REPLY";
  CommandRequest request = {};
  request.deviceId = 6;
  std::strcpy(request.commandName, "AT+VER");
  request.interfaceType = 3;
  request.timeoutMs = -1;
  uint8_t reply[16] = {};
  uint32_t length = sizeof reply;
  CommandResponse response = {0, reply, &length};
  ASSERT_EQ(Call(OP_RUN_COMMAND, &request, &response), PLX_RESULT_OK);
  EXPECT_EQ(raw->written, "AT+VER");  // no NUL
  EXPECT_EQ(raw->lastTimeout, 8000u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), length), "OK-REPLY");
}

TEST_F(ApiEntryTest, RawCommandReplyIsBoundedByTheCallersCapacity) {
  TestSession* session = InsertSession(6, 100);
  auto raw = session->AddInterface(3, "\\\\?\\usb#vid_1&pid_2&mi_02#x#{guid}");
  raw->reply = std::string(64, 'r');
  CommandRequest request = {};
  request.deviceId = 6;
  std::strcpy(request.commandName, "X");
  request.interfaceType = 3;
  request.timeoutMs = 500;
  uint8_t reply[8 + 4] = {};
  uint32_t length = 8;
  CommandResponse response = {0, reply, &length};
  ASSERT_EQ(Call(OP_RUN_COMMAND, &request, &response), PLX_RESULT_OK);
  EXPECT_EQ(raw->lastTimeout, 500u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(reply[8], 0);  // nothing past the capacity
}

}  // namespace
}  // namespace plx::test
