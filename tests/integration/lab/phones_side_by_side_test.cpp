// Commands on different phones through the entry while the lab holds a
// transfer of one of them: the others run meanwhile, and pulling the phone
// ends the held transfer with the phone's departure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "lab/stack/lab_device_stack.h"
#include "lab_test_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr uint32_t kWriteFailed = 13;
constexpr int kR3xInterface = 0;
constexpr int kDiagInterface = 1;
constexpr int32_t kLongTimeoutMs = 30000;  // the pull comes well within it
constexpr int kHangBoundMs = 10000;        // a bound for a hang only

// Two ports; a phone with a bulk R3X interface and a QC diagnostic port.
constexpr char kLab[] = R"({ "controllers": [ { "ports": 2 } ], "models": [
  { "name": "TQ", "vendorId": "f1a0", "modes": [ { "mode": 2, "productId": "6601",
    "interfaces": [
      { "number": 0, "class": "ff", "subclass": "00", "protocol": "00", "text": "Test Port",
        "driver": "r3x", "classes": ["r3x"],
        "endpoints": [ { "address": "81" }, { "address": "01" } ],
        "testCommands": [ { "opcode": "0042", "reply": "AA BB" } ] },
      { "number": 1, "class": "ff", "text": "Diag Port", "driver": "qcdiag", "service": "hvxser",
        "classes": ["comport"], "endpoints": [ { "address": "82" }, { "address": "02" } ] } ]
  } ] } ] })";

const Bytes kStatusOnline = {0x01, 0x00, 0x3C, 0x00, 0x00};

struct Reply {
  uint32_t result = 0;
  Bytes data;
};

Reply RunCommand(uint16_t deviceId, uint32_t type, const char* name, int32_t timeoutMs = -1) {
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

// Polls `done` until it holds or the hang bound runs out.
template <typename Condition>
bool Eventually(Condition done) {
  for (int ms = 0; ms < kHangBoundMs; ++ms) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class PhonesSideBySideTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    std::ofstream(TestDirectory() + "tc_side.txt", std::ios::trunc) << "GETVER|0042|1|0|0|2000|\n";
    std::ofstream(TestDirectory() + "qc_side.txt", std::ios::trunc) << "Status|0C|||1000|\n";
    WriteSettings(
        "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nTest Port=2\nDiag Port=21\n"
        "[COMMAND_DB]\nTest_Command=tc_side.txt\nQC_Command=qc_side.txt\n");
    LoadLab(kLab);
    StartLibrary();
  }

  void TearDown() override {
    LabTest::TearDown();
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
  }

  std::vector<HostMessage> Arrivals() {
    std::vector<HostMessage> arrivals;
    for (const HostMessage& message : HostMessages(0))
      if (message.message == arrival_) arrivals.push_back(message);
    return arrivals;
  }

  // Plugs a phone on `port`; its device ID, once both its interfaces are in.
  uint16_t Plug(const char* port) {
    const size_t before = Arrivals().size();
    EXPECT_EQ(plx_lab_plug(port, "TQ", 2, nullptr), PLX_LAB_OK);
    EXPECT_TRUE(Eventually([&] { return Arrivals().size() >= before + 2; }));
    const std::vector<HostMessage> arrivals = Arrivals();
    return arrivals.empty() ? 0 : arrivals.back().deviceId;
  }
};

// Whether the phone on 0.1 has taken bytes of the host's since the last call.
bool BytesArrived() {
  uint8_t bytes[64];
  uint32_t size = sizeof bytes;
  return plx_lab_received("0.1", kDiagInterface, bytes, &size) == PLX_LAB_OK && size > 0;
}

// Whether the R3X driver of the phone on 0.1 keeps a request of the host's.
bool R3xRequestHeld() { return lab::SharedLab().HeldRequests("0.1", kR3xInterface) > 0; }

// The phone on 0.1 takes one byte of the command's write and then nothing:
// the write stays in the lab (the port's write time-outs run to seconds).
// Both transports of the phone on 0.2 answer meanwhile; the pull ends the
// held write as the phone leaves, not at its time-out.
TEST_F(PhonesSideBySideTest, ATransferHeldOnOnePhoneLeavesTheOtherPhoneToRun) {
  const uint16_t held = Plug("0.1");
  const uint16_t other = Plug("0.2");
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_WRITE_TIMEOUT, "0.1", kDiagInterface, 1), PLX_LAB_OK);
  log_.Mark();
  std::future<Reply> stuck =
      std::async(std::launch::async, [held] { return RunCommand(held, kQcType, "Status"); });
  ASSERT_TRUE(Eventually(BytesArrived));

  const Reply test = RunCommand(other, kTestCommandType, "GETVER");
  EXPECT_EQ(test.result, PLX_RESULT_OK);
  EXPECT_EQ(test.data, (Bytes{0xAA, 0xBB}));
  const Reply status = RunCommand(other, kQcType, "Status");
  EXPECT_EQ(status.result, PLX_RESULT_OK);
  EXPECT_EQ(status.data, kStatusOnline);

  ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
  EXPECT_EQ(stuck.get().result, kWriteFailed);
  EXPECT_TRUE(log_.Contains("Write failed LastError = (1167)"));
}

// Each way the lab holds a transfer; the phone is pulled once the lab holds
// the command's. The command fails with the phone's departure, not at its own
// time-out, and the other phone's commands run on.
TEST_F(PhonesSideBySideTest, APullEndsTheHeldTransferOfEachKind) {
  struct Case {
    const char* name;
    int fault;
    int usbInterface;
    uint32_t type;
    const char* command;
    bool (*held)();
    const char* logLine;
  };
  const Case cases[] = {
      {"serial write the phone stops taking", PLX_LAB_FAULT_WRITE_TIMEOUT, kDiagInterface, kQcType,
       "Status", BytesArrived, "Write failed LastError = (1167)"},
      {"overlapped R3X write the driver keeps", PLX_LAB_FAULT_NEVER_COMPLETE, kR3xInterface,
       kTestCommandType, "GETVER", R3xRequestHeld, "Overlapped result LastError = (1167)"},
  };
  const uint16_t other = Plug("0.2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t pulled = Plug("0.1");
    // The interface's file is open before the fault: the pull meets a transfer.
    ASSERT_EQ(RunCommand(pulled, c.type, c.command).result, PLX_RESULT_OK);
    BytesArrived();  // what that command sent
    ASSERT_EQ(plx_lab_set_fault(c.fault, "0.1", c.usbInterface, 1), PLX_LAB_OK);
    log_.Mark();
    std::future<Reply> command = std::async(
        std::launch::async, [&] { return RunCommand(pulled, c.type, c.command, kLongTimeoutMs); });
    ASSERT_TRUE(Eventually(c.held));
    ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
    EXPECT_EQ(command.get().result, kWriteFailed);
    EXPECT_TRUE(log_.Contains(c.logLine));
    EXPECT_FALSE(log_.Contains("Overlapped timeout"));
    EXPECT_EQ(RunCommand(other, kTestCommandType, "GETVER").result, PLX_RESULT_OK);
    ASSERT_EQ(plx_lab_clear_faults("0.1"), PLX_LAB_OK);
  }
}

}  // namespace
}  // namespace plx::test
