// The library stopped while a command runs: on an R3X phone whose driver
// holds the request and on a diagnostic port whose phone stays silent. The
// stop returns, the command ends with a failure, and a later start runs
// commands again.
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

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr int32_t kLongTimeoutMs = 5000;  // the stop comes well within it
constexpr char kPort[] = "0.1";

constexpr char kR3xLab[] = R"({ "controllers": [ { "ports": 2 } ], "models": [
  { "name": "TC", "vendorId": "f1a0", "modes": [ { "mode": 2, "productId": "6601",
    "interfaces": [ { "number": 0, "class": "ff", "subclass": "00", "protocol": "00",
      "text": "Test Port", "driver": "r3x", "classes": ["r3x"],
      "endpoints": [ { "address": "81" }, { "address": "01" } ],
      "testCommands": [ { "opcode": "0042", "reply": "AA BB" } ] } ] } ] } ] })";

struct Reply {
  uint32_t result = 0;
  Bytes data;
};

Reply RunCommand(uint32_t type, const char* name, int32_t timeoutMs) {
  CommandRequest request = {};
  request.deviceId = 0;
  std::strncpy(request.commandName, name, sizeof request.commandName - 1);
  request.interfaceType = type;
  request.timeoutMs = timeoutMs;
  Reply reply;
  reply.data.assign(256, 0);
  uint32_t length = static_cast<uint32_t>(reply.data.size());
  CommandResponse response = {0, reply.data.data(), &length};
  reply.result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
  reply.data.resize(reply.result == PLX_RESULT_OK ? std::min<uint32_t>(length, 256) : 0);
  return reply;
}

class StopDuringCommandTest : public LabTest {
 protected:
  void TearDown() override {
    LabTest::TearDown();
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }

  void StartWithPhone(const char* model, size_t interfaces) {
    StartLibrary();
    ASSERT_EQ(plx_lab_plug(kPort, model, 2, nullptr), PLX_LAB_OK);
    ASSERT_EQ(HostMessages(interfaces).size(), interfaces);
  }

  // Runs the command on a host thread, stops the library once the request
  // is on its way, and gives the command's reply.
  Reply StopWhileRunning(uint32_t type, const char* name) {
    log_.Mark();
    std::future<Reply> command =
        std::async(std::launch::async, [=] { return RunCommand(type, name, kLongTimeoutMs); });
    const std::string waiting = std::string("Sending command (") + name + ")...";
    for (int i = 0; i < 500 && log_.Find(waiting) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(log_.Find(waiting), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
    EXPECT_EQ(HVXPLX_OnCall(OP_STOP, nullptr, nullptr), PLX_RESULT_OK);
    return command.get();
  }
};

TEST_F(StopDuringCommandTest, StopEndsACommandWhoseTransferTheDriverHolds) {
  std::ofstream(TestDirectory() + "tc_commands.txt") << "GETVER|0042|1|0|0|2000|\n";
  WriteSettings(
      "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n"
      "[COMMAND_DB]\nTest_Command=tc_commands.txt\n");
  LoadLab(kR3xLab);
  StartWithPhone("TC", 1);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kPort, -1, 0), PLX_LAB_OK);

  const Reply stopped = StopWhileRunning(kTestCommandType, "GETVER");
  EXPECT_NE(stopped.result, PLX_RESULT_OK);

  ASSERT_EQ(plx_lab_clear_faults(kPort), PLX_LAB_OK);
  StartLibrary();
  ASSERT_GE(HostMessages(2).size(), 2u);
  const Reply again = RunCommand(kTestCommandType, "GETVER", -1);
  EXPECT_EQ(again.result, PLX_RESULT_OK);
  EXPECT_EQ(again.data, (Bytes{0xAA, 0xBB}));
}

TEST_F(StopDuringCommandTest, StopEndsACommandOnASilentDiagnosticPort) {
  namespace fs = std::filesystem;
  fs::create_directories(TestDirectory() + "commands");
  fs::copy_file(std::string(PLX_SOURCE_DIR) + "/examples/commands/qc_commands.txt",
                TestDirectory() + "commands/qc_commands.txt", fs::copy_options::overwrite_existing);
  WriteSettings(
      "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nHalvex Diag=21\nHalvex Modem=3\n"
      "[COMMAND_DB]\nQC_Command=commands/qc_commands.txt\n");
  LoadLab(ReadExample("diag_phone.json"));
  StartLibrary();
  ASSERT_EQ(HostMessages(2).size(), 2u);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_DIAG_REPLY, kPort, 1, PLX_LAB_DIAG_SILENT), PLX_LAB_OK);

  const Reply stopped = StopWhileRunning(kQcType, "Status");
  EXPECT_NE(stopped.result, PLX_RESULT_OK);

  ASSERT_EQ(plx_lab_clear_faults(kPort), PLX_LAB_OK);
  StartLibrary();
  ASSERT_GE(HostMessages(4).size(), 4u);
  const Reply again = RunCommand(kQcType, "Status", -1);
  EXPECT_EQ(again.result, PLX_RESULT_OK);
  EXPECT_EQ(again.data, (Bytes{0x01, 0x00, 0x3C, 0x00, 0x00}));
}

}  // namespace
}  // namespace plx::test
