// A command that waits on a silent phone with a time-out of ten minutes, on
// every transport a command can use: the library's stop, or the phone's
// removal, ends it with its failure and its log line (a wait left to its
// time-out outlasts ctest's), and a start after the stop runs commands
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

constexpr int32_t kSilentPhoneTimeoutMs = 600000;
constexpr char kPort[] = "0.1";
constexpr uint32_t kReadFailed = 11;
constexpr uint32_t kWriteFailed = 13;

constexpr char kCommandFile[] = "tc_commands.txt";
constexpr char kQcFile[] = "qc_commands.txt";

// One phone model per transport, each with one interface: the R3X driver
// over bulk pipes and over control transfers (GETVER answers, HANG the
// phone takes and never answers), the diagnostic firmware behind a serial
// port, the ADB driver and WinUSB with nothing behind their pipes, and a
// network phone whose service 11006 takes and never answers.
std::string StopLab() {
  const std::string commands =
      R"("testCommands": [ { "opcode": "0042", "reply": "AA BB" },
                           { "opcode": "0013", "silent": true } ])";
  auto model = [](const char* name, const char* productId, const char* product,
                  const std::string& interface) {
    return std::string(R"({ "name": ")") + name + R"(", "vendorId": "f1a0", "product": ")" +
           product + R"(", "modes": [ { "mode": 2, "productId": ")" + productId +
           R"(", "interfaces": [ { "number": 0, )" + interface + " } ] } ] }";
  };
  const std::string models[] = {
      model("TC_BULK", "6801", "TC Phone",
            R"("class": "ff", "text": "Test Port", "driver": "r3x", "classes": ["r3x"],
               "endpoints": [ { "address": "81" }, { "address": "01" } ], )" +
                commands),
      model("TC_CONTROL", "6802", "TC Phone",
            R"("class": "ff", "subclass": "03", "protocol": "ff", "text": "Test Port",
               "driver": "r3x", "classes": ["r3x"], )" +
                commands),
      model("QC", "6803", "QC Phone",
            R"("class": "ff", "text": "Halvex Diag", "driver": "qcdiag", "classes": ["comport"],
               "endpoints": [ { "address": "82" }, { "address": "02" } ])"),
      model("ADB", "6804", "Halvex A0",
            R"("class": "ff", "subclass": "42", "protocol": "01", "driver": "adb",
               "firmware": "none", "classes": ["adb"],
               "endpoints": [ { "address": "81" }, { "address": "01" } ])"),
      model("WINUSB", "6805", "Fastboot Mode",
            R"("class": "ff", "subclass": "42", "protocol": "03", "driver": "winusb",
               "firmware": "none", "classes": ["adb"],
               "endpoints": [ { "address": "81" }, { "address": "02" } ])"),
      model("NET", "6806", "Lan Phone",
            R"("class": "e0", "subclass": "01", "protocol": "03",
               "text": "Halvex Networking Interface", "driver": "network",
               "service": "rndis_halvex", "classes": ["ndis"],
               "network": { "services": [ { "port": 11006, "answers": "silent" } ] })"),
  };
  std::string text;
  for (const std::string& m : models) text += (text.empty() ? "" : ",") + m;
  return R"({ "controllers": [ { "ports": 2 } ], "models": [ )" + text + " ] }";
}

// A command on one transport whose phone stays silent, and where it waits
// when the stop or the removal comes.
struct Transport {
  const char* name;
  const char* model;
  uint32_t type;
  const char* command;
  int fault;           // a PLX_LAB_FAULT_* set on the phone, or 0
  uint32_t faultMask;  // its error argument
  const char* waits;   // the log line of the step the command waits in
  uint32_t result;
};

constexpr char kSending[] = "Sending command (";
constexpr char kGetting[] = "Getting response for command (";

const Transport kTransports[] = {
    {"R3X bulk pipes", "TC_BULK", 2, "HANG", 0, 0, kGetting, kReadFailed},
    {"R3X control transfers", "TC_CONTROL", 2, "HANG", 0, 0, kGetting, kReadFailed},
    {"R3X driver that holds the write", "TC_BULK", 2, "GETVER", PLX_LAB_FAULT_NEVER_COMPLETE, 0,
     kSending, kWriteFailed},
    {"diagnostic serial port", "QC", 21, "Status", PLX_LAB_FAULT_DIAG_REPLY, PLX_LAB_DIAG_SILENT,
     kGetting, kReadFailed},
    {"ADB driver's pipes", "ADB", 23, "HANG", 0, 0, kGetting, kReadFailed},
    {"WinUSB pipes", "WINUSB", 28, "HANG", 0, 0, kGetting, kReadFailed},
    {"network service", "NET", 3, "HANG", 0, 0, kGetting, kReadFailed},
};

struct Reply {
  uint32_t result = 0;
  Bytes data;
};

Reply RunCommand(uint16_t deviceId, uint32_t type, const char* name, int32_t timeoutMs) {
  CommandRequest request = {};
  request.deviceId = deviceId;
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
  void SetUp() override {
    LabTest::SetUp();
    std::ofstream(TestDirectory() + kCommandFile, std::ios::binary | std::ios::trunc)
        << "GETVER|0042|1|0|0|2000|\nHANG|0013|1|0|0|2000|\n";
    std::ofstream(TestDirectory() + kQcFile, std::ios::binary | std::ios::trunc)
        << "Status|0C|||1000|\n";
    WriteSettings(std::string("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\n") +
                  "Halvex Diag=21\n[COMMAND_DB]\nTest_Command=" + kCommandFile +
                  "\nQC_Command=" + kQcFile + "\n");
    LoadLab(StopLab());
  }

  void TearDown() override {
    LabTest::TearDown();
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }

  // Waits for the arrival of an interface of `type` after the first `seen`
  // host messages; its device ID.
  uint16_t AwaitArrival(uint32_t type) {
    for (size_t count = seen_ + 1;; ++count) {
      const std::vector<HostMessage> messages = HostMessages(count);
      if (messages.size() < count) return PLX_NO_DEVICE_ID;
      const HostMessage& last = messages[count - 1];
      if (last.message == arrival_ && last.type == type) {
        seen_ = count;
        return last.deviceId;
      }
    }
  }

  uint16_t StartWith(const Transport& t) {
    StartLibrary();
    EXPECT_EQ(plx_lab_plug(kPort, t.model, 2, nullptr), PLX_LAB_OK) << t.name;
    const uint16_t deviceId = AwaitArrival(t.type);
    EXPECT_NE(deviceId, PLX_NO_DEVICE_ID) << t.name;
    // A command that is to wait in its write gets there at once: the
    // interface's first command also opens it and drops what the phone may
    // hold, and a pull meanwhile would end it before its write (9).
    if (t.waits == kSending) {
      EXPECT_EQ(RunCommand(deviceId, t.type, "GETVER", 2000).result, PLX_RESULT_OK) << t.name;
    }
    if (t.fault != 0) {
      EXPECT_EQ(plx_lab_set_fault(t.fault, kPort, -1, t.faultMask), PLX_LAB_OK) << t.name;
    }
    return deviceId;
  }

  // Runs the transport's command on a host thread with a time-out that no
  // test outlives, does `end` once the command waits, and gives the reply.
  template <typename End>
  Reply EndWhileWaiting(const Transport& t, uint16_t deviceId, End end) {
    log_.Mark();
    std::future<Reply> command = std::async(std::launch::async, [&] {
      return RunCommand(deviceId, t.type, t.command, kSilentPhoneTimeoutMs);
    });
    const std::string waiting = std::string(t.waits) + t.command + ")...";
    for (int i = 0; i < 500 && log_.Find(waiting) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(log_.Find(waiting), 0) << t.name;
    end();
    return command.get();
  }

  static std::string FailureLine(const Transport& t) {
    return std::string(t.waits == kSending ? "Fail to send command ("
                                           : "Fail to get response for command (") +
           t.command + ")";
  }

  void Clear() {
    plx_lab_clear_faults(nullptr);
    plx_lab_unplug(kPort);
  }

  size_t seen_ = 0;
};

TEST_F(StopDuringCommandTest, StopEndsTheWaitingCommandOnEveryTransport) {
  for (const Transport& t : kTransports) {
    const uint16_t deviceId = StartWith(t);
    const Reply stopped = EndWhileWaiting(
        t, deviceId, [] { EXPECT_EQ(HVXPLX_OnCall(OP_STOP, nullptr, nullptr), PLX_RESULT_OK); });
    EXPECT_EQ(stopped.result, t.result) << t.name;
    EXPECT_TRUE(log_.Contains(FailureLine(t))) << t.name;
    Clear();
  }
}

TEST_F(StopDuringCommandTest, PulledPhoneEndsTheWaitingCommandOnEveryTransport) {
  for (const Transport& t : kTransports) {
    const uint16_t deviceId = StartWith(t);
    const Reply pulled =
        EndWhileWaiting(t, deviceId, [] { EXPECT_EQ(plx_lab_unplug(kPort), PLX_LAB_OK); });
    EXPECT_EQ(pulled.result, t.result) << t.name;
    EXPECT_TRUE(log_.Contains(FailureLine(t))) << t.name;
    Clear();
    EXPECT_EQ(HVXPLX_OnCall(OP_STOP, nullptr, nullptr), PLX_RESULT_OK);
  }
}

// The phone stays plugged through the stop: the new start finds it again,
// and its port, which has one opener at a time, opens for the new session.
TEST_F(StopDuringCommandTest, StartAfterTheStopRunsCommandsAgain) {
  struct Case {
    const Transport& stopped;
    const char* answered;
    Bytes reply;
  };
  const Case cases[] = {
      {kTransports[0], "GETVER", {0xAA, 0xBB}},
      {kTransports[3], "Status", {0x01, 0x00, 0x3C, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    const Transport& t = c.stopped;
    const uint16_t deviceId = StartWith(t);
    EndWhileWaiting(t, deviceId, [] { HVXPLX_OnCall(OP_STOP, nullptr, nullptr); });
    plx_lab_clear_faults(nullptr);
    StartLibrary();
    const uint16_t again = AwaitArrival(t.type);
    ASSERT_NE(again, PLX_NO_DEVICE_ID) << t.name;
    const Reply reply = RunCommand(again, t.type, c.answered, -1);
    EXPECT_EQ(reply.result, PLX_RESULT_OK) << t.name;
    EXPECT_EQ(reply.data, c.reply) << t.name;
    Clear();
    HVXPLX_OnCall(OP_STOP, nullptr, nullptr);
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }
}

}  // namespace
}  // namespace plx::test
