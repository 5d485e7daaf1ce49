// QC diagnostic commands through the entry on a lab phone whose diagnostic
// firmware answers them, with the example command database: good replies,
// the phone's rejections, each way a reply can go wrong, and a phone that
// stays silent.
#include <gtest/gtest.h>

#include <chrono>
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

constexpr uint32_t kQcType = 21;
constexpr uint32_t kReadFailed = 11;
constexpr char kPort[] = "0.1";
constexpr int kDiagInterface = 1;
constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\nHalvex Diag=21\nHalvex Modem=3\n"
    "[COMMAND_DB]\nQC_Command=commands/qc_commands.txt\n";

struct Reply {
  uint32_t result = 0;
  Bytes data;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class QcCommandTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(TestDirectory() + "commands");
    fs::copy_file(std::string(PLX_SOURCE_DIR) + "/examples/commands/qc_commands.txt",
                  TestDirectory() + "commands/qc_commands.txt",
                  fs::copy_options::overwrite_existing);
    WriteSettings(kSettings);
    LoadLab(ReadExample("diag_phone.json"));
    StartLibrary();
    ASSERT_EQ(HostMessages(2).size(), 2u);  // device 0: the modem and the diagnostic port
  }

  void TearDown() override {
    LabTest::TearDown();
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }

  static Reply Run(const std::string& name, const Bytes& data = {}, uint32_t capacity = 256) {
    CommandRequest request = {};
    request.deviceId = 0;
    std::strncpy(request.commandName, name.c_str(), sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = kQcType;
    request.timeoutMs = -1;
    Reply reply;
    reply.data.resize(capacity);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data.data(), &length};
    reply.result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    EXPECT_EQ(response.result, reply.result);
    reply.data.resize(reply.result == PLX_RESULT_OK ? length : 0);
    return reply;
  }

  static void SetReplyFault(uint32_t mask) {
    ASSERT_EQ(plx_lab_clear_faults(kPort), PLX_LAB_OK);
    if (mask != 0) {
      ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_DIAG_REPLY, kPort, kDiagInterface, mask),
                PLX_LAB_OK);
    }
  }
};

const Bytes kStatusOnline = {0x01, 0x00, 0x3C, 0x00, 0x00};
const Bytes kStatusOffline = {0x01, 0x00, 0x3C, 0x00, 0x01};

TEST_F(QcCommandTest, FirmwareAnswersCommandsOfTheExampleDatabase) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t result;
    Bytes reply;
  };
  const Bytes nvItem(132, 0x11);
  const Case cases[] = {
      {"Version", {}, 0, Text("Dec 01 202612:00:00Nov 20 202609:30:00LABDIAG1")},
      {"Esn", {}, 0, {0x78, 0x56, 0x34, 0x12}},
      {"STATUS", {}, 0, kStatusOnline},  // names without regard to case
      {"Loopback", {0x7E, 0x00, 0x7D}, 0, {0x7E, 0x00, 0x7D}},
      {"ModeReset", {0x02, 0x00}, 26, {}},  // no reset while online
      {"ModeReset", {0x01, 0x00}, 0, {0x01, 0x00}},
      {"Status", {}, 0, kStatusOffline},
      {"ModeReset", {0x02, 0x00}, 0, {0x02, 0x00}},
      {"Status", {}, 0, kStatusOnline},
      {"ModeReset", {0x09, 0x00}, 24, {}},
      {"NvWrite", nvItem, 27, {}},       // the security code first
      {"NvRead", {0x01, 0x02}, 25, {}},  // a request of the wrong length
      {"FsHello", {}, 23, {}},           // a subsystem this phone does not have
      {"NoSuch", {}, 6, {}},             // no command of that name in the database
  };
  for (const Case& c : cases) {
    const Reply reply = Run(c.name, c.data);
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.data, c.reply) << c.name;
  }
  EXPECT_TRUE(log_.Contains("Response msg indicates that the request msg is incorrect."));
  EXPECT_TRUE(log_.Contains("Invalid param for encoding"));
}

TEST_F(QcCommandTest, EachReplyFaultOfThePhoneGivesItsResult) {
  struct Case {
    const char* name;
    uint32_t mask;
    uint32_t result;
    const char* logLine;
  };
  const Case cases[] = {
      {"bad CRC", PLX_LAB_DIAG_BAD_CRC, 15, "CRC error when parsing response data"},
      // The read goes on within the time-out until nothing more comes.
      {"no closing flag", PLX_LAB_DIAG_NO_FLAG, 15,
       "Failed to convert response data to host format"},
      // The event report is no answer to the request: the reply is the frame before it.
      {"two frames in one read", PLX_LAB_DIAG_TWO_FRAMES, 0,
       "Decoding response for command (Status)..."},
      // The read ends 100 ms into the phone's pause, with half a frame; the
      // next read brings the rest.
      {"split across reads", PLX_LAB_DIAG_SPLIT, 0, "Decoding response for command (Status)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReplyFault(c.mask);
    log_.Mark();
    const Reply reply = Run("Status");
    EXPECT_EQ(reply.result, c.result);
    EXPECT_TRUE(log_.Contains(c.logLine));
    if (c.result == 0) {
      EXPECT_EQ(reply.data, kStatusOnline);
    } else {
      EXPECT_TRUE(log_.Contains("Fail to decode response for command (Status)"));
    }
  }
  SetReplyFault(0);
  const Reply good = Run("Status");
  EXPECT_EQ(good.result, 0u);
  EXPECT_EQ(good.data, kStatusOnline);
}

// Diagnostic packets carry no sequence number. The reply of an NV write that
// came after its command gave up reaches the host during the next command,
// alone, before that command's own reply: it answers another request, and
// the command reads on for its own.
TEST_F(QcCommandTest, LateReplyToAnEarlierRequestIsNotTheNextCommandsReply) {
  std::ofstream(TestDirectory() + "commands/qc_commands.txt", std::ios::app)
      << "SecurityCode|41|||1000|\n";
  const Bytes item = {0x34, 0x12};
  Bytes nvItem = item;
  nvItem.resize(132, 0x5A);
  ASSERT_EQ(Run("SecurityCode", Text("000000")).result, 0u);
  SetReplyFault(PLX_LAB_DIAG_SLOW_NV_WRITE);
  const Reply written = Run("NvWrite", nvItem);
  EXPECT_EQ(written.result, 15u);
  EXPECT_TRUE(log_.Contains("No response data"));
  log_.Mark();
  const Reply status = Run("Status");
  EXPECT_EQ(status.result, 0u);
  EXPECT_EQ(status.data, kStatusOnline);
  // The NV reply, 133 bytes with its CRC and flag.
  EXPECT_TRUE(log_.Contains("Dropped (136) bytes that answer no request of this command"));
  // The write itself was carried out.
  SetReplyFault(0);
  Bytes read = item;
  read.resize(132, 0);
  const Reply stored = Run("NvRead", read);
  ASSERT_EQ(stored.result, 0u);
  ASSERT_EQ(stored.data.size(), 132u);
  EXPECT_EQ(Bytes(stored.data.begin(), stored.data.begin() + 130),
            Bytes(nvItem.begin(), nvItem.begin() + 130));
}

// The port's read gives up after its time-outs with nothing: no reply, not
// an empty one. The request itself reached the phone.
TEST_F(QcCommandTest, ASilentPhoneTimesOut) {
  SetReplyFault(PLX_LAB_DIAG_SILENT);
  const Reply reply = Run("ModeReset", {0x01, 0x00});
  EXPECT_EQ(reply.result, 15u);
  EXPECT_TRUE(log_.Contains("No response data"));
  SetReplyFault(0);
  const Reply status = Run("Status");
  EXPECT_EQ(status.result, 0u);
  EXPECT_EQ(status.data, kStatusOffline);
}

// A reply larger than the caller's buffer: the read takes no more than the
// buffer, and what it took is no whole frame. The rest of it still waits in
// the port, and the next command must not read it as its own reply.
TEST_F(QcCommandTest, ReplyLargerThanTheCallersBufferLeavesNoTailForTheNextCommand) {
  const Reply reply = Run("Version", {}, 8);
  EXPECT_EQ(reply.result, 15u);
  EXPECT_TRUE(log_.Contains("Failed to convert response data to host format"));
  const Reply next = Run("Esn");
  EXPECT_EQ(next.result, 0u);
  EXPECT_EQ(next.data, (Bytes{0x78, 0x56, 0x34, 0x12}));
}

// The phone leaves while its command waits for the reply: the read ends
// with the phone, as a failed read, not at the port's time-out as silence.
TEST_F(QcCommandTest, PhonePulledWhileACommandWaitsForItsReplyEndsTheRead) {
  SetReplyFault(PLX_LAB_DIAG_SILENT);
  auto command = std::async(std::launch::async, [] { return Run("Status").result; });
  while (!log_.Contains("Getting response for command (Status)...")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(plx_lab_unplug(kPort), PLX_LAB_OK);
  EXPECT_EQ(command.get(), kReadFailed);
  EXPECT_TRUE(log_.Contains("Fail to get response for command (Status)"));
}

// Each host thread's loopback carries its own bytes back.
TEST_F(QcCommandTest, ConcurrentCommandsOnTheDiagnosticPortEachGetTheirOwnReply) {
  constexpr int kThreads = 4;
  constexpr int kCommands = 5;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [t] {
      int own = 0;
      for (int i = 0; i < kCommands; ++i) {
        const Bytes data = {static_cast<uint8_t>(0x7D + t), static_cast<uint8_t>(i)};
        const Reply reply = Run("Loopback", data);
        if (reply.result == 0 && reply.data == data) ++own;
      }
      return own;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), kCommands);
}

}  // namespace
}  // namespace plx::test
