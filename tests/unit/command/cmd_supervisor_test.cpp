#include "command/cmd_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include "command/command_result_codes.h"
#include "command/protocol_factory.h"
#include "command_files.h"

namespace plx::test {
namespace {

constexpr char kBootFile[] = "boot_spv.txt";
constexpr char kPath[] = "\\\\?\\usb#vid_1&pid_2&mi_01#x#{guid}";

class CmdSupervisorTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    WriteCommandFile(kBootFile,
                     "GETVER|0|0|1|VER|1500|\n"
                     "NOTIME|0|0|1|VER|0|\n");
    NameCommandFiles(kBootFile, "", "");
  }

  CommandRequest Request(uint16_t device, uint32_t type, const char* name, int32_t timeout = -1) {
    CommandRequest request = {};
    request.deviceId = device;
    request.interfaceType = type;
    request.timeoutMs = timeout;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    return request;
  }

  Result Run(const CommandRequest& request, std::string* reply = nullptr) {
    uint8_t data[64] = {};
    uint32_t length = sizeof data;
    CommandResponse response = {0, data, &length};
    const Result result = Supervisor::Instance().GetCmdSupervisor().Execute(request, &response);
    if (reply != nullptr) reply->assign(reinterpret_cast<char*>(data), length);
    return result;
  }

  CmdSupervisor& commands_ = Supervisor::Instance().GetCmdSupervisor();
};

TEST_F(CmdSupervisorTest, ResultsOfTheCommandsOwnSteps) {
  TestSession* session = InsertSession(3, 100);
  session->AddInterface(1002, kPath)->reply =
      "\x02VER\x1E"
      "1.0\x03";
  NameCommandFiles("", "", "");
  struct Case {
    CommandRequest request;
    Result result;
    const char* line;
  };
  const Case cases[] = {
      {Request(9, 1002, "GETVER"), kNoDevice, "Device not found."},
      {Request(3, 1001, "GETVER"), kNoInterfaceType, "Device interface not found."},
      {Request(3, 1002, "GETVER"), kLoadFailed, "Fail to load command DB"},
  };
  for (const Case& c : cases) {
    log_.Mark();
    EXPECT_EQ(Run(c.request), c.result) << c.line;
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
}

TEST_F(CmdSupervisorTest, BootCommandRunsThroughItsDatabase) {
  TestSession* session = InsertSession(3, 100);
  auto port = session->AddInterface(1003, kPath);
  port->reply =
      "\x02VER\x1E"
      "1.0\x03";
  std::string reply;
  ASSERT_EQ(Run(Request(3, 1003, "GETVER"), &reply), kOk);
  EXPECT_EQ(port->written, "\x02GETVER\x03");
  EXPECT_EQ(reply,
            "\x1E"
            "1.0");
  for (const char* line :
       {"Encoding command (GETVER)...", "Sending command (GETVER)...",
        "Getting response for command (GETVER)...", "Decoding response for command (GETVER)..."}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  port->reply = "\x02OTHER\x03";
  EXPECT_EQ(Run(Request(3, 1003, "GETVER")), kWrongReplyName);
  EXPECT_TRUE(log_.Contains("Fail to decode response for command (GETVER)"));
  EXPECT_EQ(Run(Request(3, 1003, "NOSUCH")), kNoBootCommand);
  EXPECT_TRUE(log_.Contains("Fail to encode command (NOSUCH)"));
}

TEST_F(CmdSupervisorTest, TimeoutComesFromTheRequestOrTheRecord) {
  TestSession* session = InsertSession(3, 100);
  auto port = session->AddInterface(1000, kPath);
  port->reply = "\x02VER\x03";
  // Any negative request time-out is the command's own, as -1 is.
  const std::tuple<const char*, int32_t, uint32_t> cases[] = {
      {"GETVER", -1, 1500}, {"NOTIME", -1, 8000}, {"GETVER", 500, 500},
      {"NOTIME", 0, 0},     {"GETVER", -5, 1500}, {"NOTIME", INT32_MIN, 8000}};
  for (const auto& [name, requested, used] : cases) {
    ASSERT_EQ(Run(Request(3, 1000, name, requested)), kOk) << name;
    EXPECT_EQ(port->lastTimeout, used) << name << " " << requested;
  }
}

TEST_F(CmdSupervisorTest, EachBootTypeHasItsOwnDatabase) {
  TestSession* session = InsertSession(3, 100);
  session->AddInterface(1003, kPath)->reply = "\x02VER\x03";
  session->AddInterface(1000, "\\\\?\\usb#vid_1&pid_2&mi_02#x#{guid}")->reply = "\x02VER\x03";
  ASSERT_EQ(Run(Request(3, 1003, "GETVER")), kOk);
  ASSERT_EQ(Run(Request(3, 1000, "GETVER")), kOk);
  EXPECT_NE(commands_.GetDB(1003), commands_.GetDB(1000));
  EXPECT_EQ(log_.Matching(std::string("Loading command DB (") + kBootFile + ")...").size(), 2u);
  EXPECT_EQ(commands_.GetDB(3), nullptr);
}

TEST_F(CmdSupervisorTest, AfterCleanupACommandLoadsAFreshDatabase) {
  TestSession* session = InsertSession(3, 100);
  session->AddInterface(1001, kPath)->reply = "\x02VER\x03";
  ASSERT_EQ(Run(Request(3, 1001, "GETVER")), kOk);
  WriteCommandFile(kBootFile, "GETVER|0|0|1|NEWVER|0|\n");
  commands_.Cleanup();
  EXPECT_TRUE(log_.Contains("CmdSupervisor cleaned up"));
  EXPECT_EQ(Run(Request(3, 1001, "GETVER")), kWrongReplyName);
}

// An interface whose read waits until the test lets it go.
class HeldInterface : public MemoryInterface {
 public:
  using MemoryInterface::MemoryInterface;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return MemoryInterface::ReadData(type, buffer, length, timeout);
  }
  void WaitUntilReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

TEST_F(CmdSupervisorTest, CleanupDuringACommandLeavesItsDatabaseToIt) {
  TestSession* session = InsertSession(3, 100);
  auto port = std::make_shared<HeldInterface>(1004, kPath);
  port->reply =
      "\x02VER\x1E"
      "2.0\x03";
  session->AddInterface(port);
  std::string reply;
  auto command =
      std::async(std::launch::async, [&] { return Run(Request(3, 1004, "GETVER"), &reply); });
  port->WaitUntilReading();
  commands_.Cleanup();
  port->Release();
  EXPECT_EQ(command.get(), kOk);
  EXPECT_EQ(reply,
            "\x1E"
            "2.0");
}

TEST_F(CmdSupervisorTest, RawReplyStaysWithinTheWorkingBuffer) {
  TestSession* session = InsertSession(3, 100);
  auto raw = session->AddInterface(3, kPath);
  raw->reply = std::string(6000, 'r');
  std::vector<uint8_t> data(8000, 0);
  uint32_t length = static_cast<uint32_t>(data.size());
  CommandResponse response = {0, data.data(), &length};
  ASSERT_EQ(commands_.Execute(Request(3, 3, "READ"), &response), kOk);
  EXPECT_EQ(length, CmdSupervisor::kWorkingBufferSize);
  EXPECT_EQ(data[CmdSupervisor::kWorkingBufferSize], 0);
}

// A response record without a length tells no capacity: its buffer gets
// nothing, whatever the type.
TEST_F(CmdSupervisorTest, ResponseWithoutLengthGetsNoReplyBytes) {
  struct Case {
    const char* what;
    uint16_t device;
    uint32_t type;
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"raw type", 3, 3, "READ", std::string(32, 'r')},
      {"boot type", 4, 1005, "GETVER",
       "\x02VER\x1E"
       "1.0\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSession* session = InsertSession(c.device, 100);
    auto target = session->AddInterface(c.type, kPath);
    target->reply = c.reply;
    std::vector<uint8_t> data(64, 0);
    CommandResponse response = {0, data.data(), nullptr};
    EXPECT_EQ(commands_.Execute(Request(c.device, c.type, c.name), &response), kOk);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), 64);
  }
}

TEST_F(CmdSupervisorTest, CommandWithoutResponseRecordStillReadsTheReply) {
  TestSession* session = InsertSession(3, 100);
  auto port = session->AddInterface(1005, kPath);
  port->reply =
      "\x02VER\x1E"
      "1.0\x03";
  EXPECT_EQ(commands_.Execute(Request(3, 1005, "GETVER"), nullptr), kOk);
  EXPECT_TRUE(log_.Contains("Decoding response for command (GETVER)..."));
}

// A test-command interface of the first framing.
class FramedInterface : public MemoryInterface {
 public:
  using MemoryInterface::MemoryInterface;
  uint32_t GetProtocolId(uint32_t) override { return 1; }
};

TEST_F(CmdSupervisorTest, FlashWithoutFlashRecordGives6) {
  if (!MakeDADUProtocol()) GTEST_SKIP() << "the first test-command framing is not built in";
  WriteCommandFile("tc_noflash.txt", "VERSION|0x0001|1|0|0|0|\n");
  NameCommandFiles("", "", "tc_noflash.txt");
  TestSession* session = InsertSession(5, 100);
  session->AddInterface(std::make_shared<FramedInterface>(2, kPath));
  SwitchRequest flash = {5, {}, 0};
  EXPECT_EQ(Call(OP_SWITCH, &flash, nullptr), kInvalidEncodeParam);
  EXPECT_TRUE(log_.Contains("Fail to encode command (FLASH)"));
}

}  // namespace
}  // namespace plx::test
