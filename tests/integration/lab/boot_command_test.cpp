// Named commands through the entry on lab phones whose boot loader answers
// them, with the example command databases.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "lab_test_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBootType = 1002;
constexpr uint32_t kModemType = 3;
constexpr uint32_t kBadReply = 15;
constexpr uint32_t kWriteFailed = 13;
constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\nHalvex Boot Port=1002\npid_6300.Halvex Modem=3\n";
constexpr char kDatabases[] = "[COMMAND_DB]\nBoot_Command=commands/boot_commands.txt\n";

struct Reply {
  uint32_t result = 0;
  Bytes data;
};

class BootCommandTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(TestDirectory() + "commands");
    fs::copy_file(std::string(PLX_SOURCE_DIR) + "/examples/commands/boot_commands.txt",
                  TestDirectory() + "commands/boot_commands.txt",
                  fs::copy_options::overwrite_existing);
    WriteSettings(std::string(kSettings) + kDatabases);
    LoadLab(ReadExample("boot_phone.json"));
    StartLibrary();
    ASSERT_EQ(HostMessages(2).size(), 2u);  // device 0: the boot port and the modem
  }

  void TearDown() override {
    LabTest::TearDown();
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }

  static Reply Run(uint16_t device, uint32_t type, const std::string& name, const Bytes& data = {},
                   uint32_t capacity = 256) {
    CommandRequest request = {};
    request.deviceId = device;
    std::strncpy(request.commandName, name.c_str(), sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = type;
    request.timeoutMs = -1;
    Reply reply;
    reply.data.resize(capacity);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data.data(), &length};
    reply.result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    EXPECT_EQ(response.result, reply.result);
    reply.data.resize(reply.result == PLX_RESULT_OK || reply.result == 28 ? length : 0);
    return reply;
  }
};

TEST_F(BootCommandTest, LoaderAnswersCommandsOfTheExampleDatabase) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t result;
    Bytes reply;
  };
  const Case cases[] = {
      {"PING", {}, 0, {}},
      {"GETVER", {}, 0, {0x1E, 'B', 'L', '-', '2', '.', '4', '.', '1'}},
      {"ECHO", {0x10, 0x03, 0x20}, 0, {0x1E, 0x10}},  // the loader's data ends at the first ETX
      {"ECHO", {0x10, 0x20, 0x30}, 0, {0x1E, 0x10, 0x20, 0x30}},
      {"SETBAUD", {0x00, 0xC2, 0x01, 0x00}, 0, {}},
      {"SETBAUD", {0x00, 0xC2}, 18, {}},        // refused before anything is sent
      {"UNLOCK", Bytes(16, 0x5A), 28, {0x1E}},  // this loader does not know it: "ERR"
      {"NOSUCH", {}, 17, {}},
  };
  for (const Case& c : cases) {
    const Reply reply = Run(0, kBootType, c.name, c.data);
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.data, c.reply) << c.name;
  }
}

// A reply whose data the command passes on must be a whole frame: one cut
// short by the caller's buffer, or one that never came because the loader
// still waits for data its own table wants, is no reply.
TEST_F(BootCommandTest, ReplyThatIsNoWholeFrameFailsACommandThatPassesItsData) {
  std::ofstream(TestDirectory() + "commands/boot_loose.txt", std::ios::binary | std::ios::trunc)
      << "GETVER|0|0|1|VER|1000|\nSETBAUD|1|*|1|OK|1000|\n";
  WriteSettings(std::string(kSettings) + "[COMMAND_DB]\nBoot_Command=commands/boot_loose.txt\n");
  struct Case {
    const char* what;
    const char* name;
    Bytes data;
    uint32_t capacity;
    uint32_t result;
  };
  const Case cases[] = {
      {"cut short by the buffer", "GETVER", {}, 8, kBadReply},
      {"room for the whole reply", "GETVER", {}, 14, 0},
      // The loader takes four bytes: it waits for two more and stays silent.
      {"no reply", "SETBAUD", {0x00, 0xC2}, 256, kBadReply},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(0, kBootType, c.name, c.data, c.capacity).result, c.result) << c.what;
  }
  EXPECT_TRUE(log_.Contains("No response data"));
}

// A port that stops taking bytes ends its write at the write time-out with
// what went out. A request cut short reached no phone whole: its command
// fails as not sent, whatever the read after it would bring.
TEST_F(BootCommandTest, RequestThatDidNotAllGoOutFailsItsCommand) {
  struct Case {
    const char* what;
    int usbInterface;
    uint32_t type;
    const char* name;
    uint32_t taken;  // bytes of the request the port takes
  };
  const Case cases[] = {
      {"raw type, nothing taken", 1, kModemType, "AT\r", 0},
      {"boot command, half taken", 0, kBootType, "PING", 3},
  };
  std::vector<std::future<uint32_t>> results;
  for (const Case& c : cases) {
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_WRITE_TIMEOUT, "0.1", c.usbInterface, c.taken),
              PLX_LAB_OK);
    // Each on its own interface, so that the write time-outs run side by side.
    results.push_back(
        std::async(std::launch::async, [&c] { return Run(0, c.type, c.name).result; }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].get(), kWriteFailed) << cases[i].what;
  }
  EXPECT_TRUE(log_.Contains("Fail to send command (PING)"));
}

TEST_F(BootCommandTest, KnownCommandAnsweredWithErrGives28) {
  ASSERT_EQ(plx_lab_plug("0.2", "B2", 6, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(3).size(), 3u);
  EXPECT_EQ(Run(1, kBootType, "GETVER").data,
            (Bytes{0x1E, 'B', 'L', '-', '3', '.', '0', '.', '0'}));
  const Reply reply = Run(1, kBootType, "UNLOCK", Bytes(16, 1));
  EXPECT_EQ(reply.result, 28u);
  EXPECT_EQ(reply.data, Bytes{0x1E});
  EXPECT_TRUE(log_.Contains("Fail to decode response for command (UNLOCK)"));
}

TEST_F(BootCommandTest, RawTypeSendsTheNameToTheModem) {
  const Reply reply = Run(0, kModemType, "AT\r");
  ASSERT_EQ(reply.result, 0u);
  EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "\r\nOK\r\n");
}

TEST_F(BootCommandTest, ResultsOfTheCommandPathOnTheLab) {
  EXPECT_EQ(Run(7, kBootType, "PING").result, PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(Run(0, 1005, "PING").result, PLX_RESULT_NO_INTERFACE_TYPE);
  EXPECT_EQ(Run(0, 0, "PING").result, PLX_RESULT_NO_INTERFACE_TYPE);
  WriteSettings(kSettings);
  EXPECT_EQ(Run(0, kBootType, "PING").result, 16u);
  EXPECT_TRUE(log_.Contains("Fail to load command DB"));
}

// Each host thread's reply is its own: the echo carries the thread's bytes.
TEST_F(BootCommandTest, ConcurrentCommandsOnOneInterfaceEachGetTheirOwnReply) {
  constexpr int kThreads = 4;
  constexpr int kCommands = 6;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [t] {
      int own = 0;
      for (int i = 0; i < kCommands; ++i) {
        const Bytes data = {static_cast<uint8_t>('a' + t), static_cast<uint8_t>('0' + i)};
        const Reply reply = Run(0, kBootType, "ECHO", data);
        if (reply.result == 0 && reply.data == Bytes{0x1E, data[0], data[1]}) ++own;
      }
      return own;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), kCommands);
}

TEST_F(BootCommandTest, HeldWriteOnOnePhoneHoldsUpNoCommandOnAnother) {
  ASSERT_EQ(plx_lab_plug("0.2", "B2", 6, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(3).size(), 3u);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, "0.1", 0, 0), PLX_LAB_OK);
  auto held = std::async(std::launch::async, [] { return Run(0, kBootType, "PING").result; });
  for (int i = 0; i < 2000 && !log_.Contains("Sending command (PING)..."); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Run(1, kBootType, "GETVER").result, 0u);
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The phone leaves: its write ends with a failure, as Windows ends it.
  ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
  EXPECT_NE(held.get(), 0u);
}

}  // namespace
}  // namespace plx::test
