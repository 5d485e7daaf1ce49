#include "interface/c_usb_port_interface.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/interface_classes.h"
#include "interface/held_requests.h"
#include "interface/unique_device_handle.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

constexpr char kDiagPart[] = "pid_61fe&mi_00";
constexpr char kModemPart[] = "pid_61fe&mi_01";
constexpr char kFilteredModemPart[] = "pid_6302&mi_00";
constexpr char kSwitchPhonePart[] = "pid_6202";
constexpr int kDiagInterface = 0;
constexpr int kModemInterface = 1;
constexpr int kFilteredModemInterface = 0;
constexpr char kOk[] = "\r\nOK\r\n";

std::string Text(const uint8_t* data, uint32_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// What the host wrote to the phone's serial function since the last call.
std::string Received(const char* port, int usbInterface) {
  uint8_t buffer[1024];
  uint32_t size = sizeof buffer;
  if (plx_lab_received(port, usbInterface, buffer, &size) != PLX_LAB_OK) return "<none>";
  return Text(buffer, size);
}

// A line whose text begins with `text` (error lines end with the last error).
bool Logged(const LogTail& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (LineText(line).rfind(text, 0) == 0) return true;
  }
  return false;
}

void Script(const char* port, int usbInterface, const std::string& reply) {
  ASSERT_EQ(
      plx_lab_script(port, usbInterface, nullptr, 0, reinterpret_cast<const uint8_t*>(reply.data()),
                     static_cast<uint32_t>(reply.size())),
      PLX_LAB_OK);
}

UniqueDeviceHandle OpenPort(const std::string& path) {
  return UniqueDeviceHandle(
      os::Devices().OpenDevice(path.c_str(), os::kGenericRead | os::kGenericWrite,
                               os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, 0));
}

class PortTest : public LabPhoneTest {
 protected:
  std::shared_ptr<CUSBPortInterface> Diag() {
    return Attached<CUSBPortInterface>(kComPortInterfaceClass, kDiagPart);
  }
  std::shared_ptr<CUSBPortInterface> Modem() {
    return Attached<CUSBPortInterface>(kModemInterfaceClass, kModemPart);
  }

  uint32_t Write(CUSBPortInterface& port, const std::string& text, uint32_t* length = nullptr) {
    uint32_t size = static_cast<uint32_t>(text.size());
    uint32_t status = port.WriteData(0, reinterpret_cast<const uint8_t*>(text.data()), &size, 1000);
    if (length != nullptr) *length = size;
    return status;
  }
  uint32_t Read(CUSBPortInterface& port, std::string& text, uint32_t capacity = 64) {
    uint8_t buffer[256] = {};
    uint32_t size = capacity;
    uint32_t status = port.ReadData(0, buffer, &size, 1000);
    text = Text(buffer, size);
    return status;
  }
};

// ---------------------------------------------------------------------------
// Port set-up

// Line settings a port might have been left in by another program.
void Disarrange(const std::string& path) {
  UniqueDeviceHandle handle = OpenPort(path);
  ASSERT_TRUE(handle);
  os::Dcb dcb;
  ASSERT_TRUE(os::Devices().GetCommState(handle.get(), &dcb));
  dcb.baudRate = 9600;
  dcb.byteSize = 7;
  dcb.parityCheck = true;
  dcb.dtrControl = os::kDtrControlEnable;
  dcb.rtsControl = os::kRtsControlDisable;
  dcb.stopBits = 2;
  ASSERT_TRUE(os::Devices().SetCommState(handle.get(), dcb));
  ASSERT_TRUE(os::Devices().SetCommTimeouts(handle.get(), os::CommTimeouts{}));
}

void ExpectSetUp(const std::string& path) {
  UniqueDeviceHandle handle = OpenPort(path);
  ASSERT_TRUE(handle) << "the interface left the port open";
  os::Dcb dcb;
  ASSERT_TRUE(os::Devices().GetCommState(handle.get(), &dcb));
  EXPECT_EQ(dcb.baudRate, 115200u);
  EXPECT_EQ(dcb.byteSize, 8);
  EXPECT_TRUE(dcb.binary);
  EXPECT_FALSE(dcb.parityCheck);
  EXPECT_EQ(dcb.dtrControl, os::kDtrControlDisable);
  EXPECT_EQ(dcb.rtsControl, os::kRtsControlEnable);
  EXPECT_EQ(dcb.stopBits, 2) << "a setting the port reported was changed";
  os::CommTimeouts timeouts;
  ASSERT_TRUE(os::Devices().GetCommTimeouts(handle.get(), &timeouts));
  EXPECT_EQ(timeouts.readIntervalTimeout, 100u);
  EXPECT_EQ(timeouts.readTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(timeouts.readTotalTimeoutConstant, 2000u);
  EXPECT_EQ(timeouts.writeTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(timeouts.writeTotalTimeoutConstant, 8000u);
}

TEST_F(PortTest, OpenSetsThePortUp) {
  auto port = Modem();
  Disarrange(port->GetDevicePath());
  ASSERT_TRUE(port->Open(0));
  EXPECT_TRUE(port->Open(0));
  port->Close(0);
  ExpectSetUp(port->GetDevicePath());
}

TEST_F(PortTest, FailedSetUpClosesThePort) {
  // The switch driver's device is no serial port: the set-up fails.
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kSwitchPhonePart);
  EXPECT_FALSE(port->Open(0));
  EXPECT_TRUE(Logged(log_, "PurgeComm failed"));
  std::string text;
  EXPECT_EQ(Read(*port, text), kInterfaceConnectFailed);
  EXPECT_EQ(Write(*port, "AT\r"), kInterfaceConnectFailed);
}

TEST_F(PortTest, PortHeldElsewhereCannotConnect) {
  auto port = Diag();
  UniqueDeviceHandle other = OpenPort(port->GetDevicePath());
  ASSERT_TRUE(other);
  std::string text;
  EXPECT_EQ(Read(*port, text), kInterfaceConnectFailed);
  EXPECT_EQ(Write(*port, "AT\r"), kInterfaceConnectFailed);
}

// ---------------------------------------------------------------------------
// Transfers

TEST_F(PortTest, WriteThenReadTheModemsAnswer) {
  auto port = Modem();
  uint32_t written = 0;
  ASSERT_EQ(Write(*port, "AT\r", &written), kInterfaceOk);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(Received(kPhonePort, kModemInterface), "AT\r");
  std::string answer;
  ASSERT_EQ(Read(*port, answer), kInterfaceOk);
  EXPECT_EQ(answer, kOk);
}

TEST_F(PortTest, ReadStopsAtTheCapacity) {
  auto port = Diag();
  ASSERT_TRUE(port->Open(0));
  const std::string sent = "0123456789";
  ASSERT_EQ(plx_lab_respond(kPhonePort, kDiagInterface,
                            reinterpret_cast<const uint8_t*>(sent.data()), 10),
            PLX_LAB_OK);
  std::string first, rest;
  ASSERT_EQ(Read(*port, first, 4), kInterfaceOk);
  ASSERT_EQ(Read(*port, rest), kInterfaceOk);
  EXPECT_EQ(first, "0123");
  EXPECT_EQ(rest, "456789");
}

TEST_F(PortTest, SilentPhoneReadSucceedsEmpty) {
  auto port = Diag();
  std::string text = "x";
  EXPECT_EQ(Read(*port, text), kInterfaceOk);
  EXPECT_EQ(text, "");
}

TEST_F(PortTest, PortErrorsFailTheTransfers) {
  auto port = Diag();
  ASSERT_EQ(
      plx_lab_set_fault(PLX_LAB_FAULT_IO_ERROR, kPhonePort, kDiagInterface, os::kErrorGenFailure),
      PLX_LAB_OK);
  uint32_t written = 99;
  EXPECT_EQ(Write(*port, "AT\r", &written), kInterfaceWriteFailed);
  EXPECT_EQ(written, 0u);
  std::string text = "x";
  EXPECT_EQ(Read(*port, text), kInterfaceReadFailed);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(Logged(log_, "Write failed"));
  EXPECT_TRUE(Logged(log_, "Read failed"));
}

// Host threads share one object; the interface lock lets them take turns on
// the port, which has one opener, instead of racing to open it.
TEST_F(PortTest, ConcurrentTransfersTakeTurns) {
  auto port = Modem();
  constexpr int kThreads = 8;
  std::vector<uint32_t> status(kThreads, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { status[i] = Write(*port, "AT\r"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(status, std::vector<uint32_t>(kThreads, kInterfaceOk));
  EXPECT_EQ(Received(kPhonePort, kModemInterface).size(), 3u * kThreads);
}

TEST_F(PortTest, PhonePulledDuringReadFailsTheRead) {
  auto port = Diag();
  ASSERT_TRUE(port->Open(0));
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, kPhonePort, kDiagInterface, 0),
            PLX_LAB_OK);
  std::string text;
  EXPECT_EQ(Read(*port, text), kInterfaceReadFailed);
  EXPECT_TRUE(Logged(log_, "Read failed"));
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_FALSE(Present(kComPortInterfaceClass, kDiagPart));
  EXPECT_EQ(Read(*port, text), kInterfaceReadFailed);
}

// ---------------------------------------------------------------------------
// Protocol and mode switch of the diagnostic port

struct ProtocolCase {
  uint32_t interfaceType;
  uint32_t askedType;
  uint32_t protocol;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) {
  *os << "type " << c.interfaceType << " asked " << c.askedType;
}

class ProtocolTest : public PortTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, OnlyTheDiagnosticPortCarriesQc) {
  WriteSettings("[USB_INTERFACE]\npid_61fe.Diag=" + std::to_string(GetParam().interfaceType) +
                "\n");
  auto port = Diag();
  EXPECT_EQ(port->GetProtocolId(GetParam().askedType), GetParam().protocol);
}

INSTANTIATE_TEST_SUITE_P(Types, ProtocolTest,
                         ::testing::Values(ProtocolCase{21, 21, 4}, ProtocolCase{21, 0, 4},
                                           ProtocolCase{21, 23, 4}, ProtocolCase{23, 21, 0},
                                           ProtocolCase{1000, 1000, 0}));

TEST_F(PortTest, DiagnosticPortDoesNotSwitch) {
  WriteSettings("[USB_INTERFACE]\npid_61fe.Modem=21\n");
  auto port = Modem();
  EXPECT_EQ(port->SwitchMode(3), kInterfaceNotAvailable);
  EXPECT_EQ(Received(kPhonePort, kModemInterface), "");
}

// ---------------------------------------------------------------------------
// AT switch

struct AtLineCase {
  uint32_t mode;
  const char* line;
};

void PrintTo(const AtLineCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class AtLineTest : public PortTest, public ::testing::WithParamInterface<AtLineCase> {};

TEST_P(AtLineTest, SendsTheModeLine) {
  auto port = Diag();
  Script(kPhonePort, kDiagInterface, kOk);
  EXPECT_EQ(port->SwitchMode(GetParam().mode), kInterfaceOk);
  EXPECT_EQ(Received(kPhonePort, kDiagInterface), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtLineTest,
                         ::testing::Values(AtLineCase{2, "AT+MODE=2\r\n"},
                                           AtLineCase{14, "AT+MODE=24\r\n"},
                                           AtLineCase{15, "AT+MODE=26\r\n"},
                                           AtLineCase{22, "AT+MODE=22\r\n"},
                                           AtLineCase{0x116, "AT+MODE=22\r\n"}));

struct AtAnswerCase {
  const char* name;
  const char* answer;  // null: the phone says nothing
  uint32_t status;
};

const AtAnswerCase kAtAnswers[] = {
    {"Ok", kOk, kInterfaceOk},
    {"ErrorWord", "\r\nERROR\r\n", kInterfaceNoCompletion},
    {"ErrorInAnyCase", "\r\n+cme eRRor: 3\r\n", kInterfaceNoCompletion},
    {"Silence", nullptr, kInterfaceOk},
};

void PrintTo(const AtAnswerCase& c, std::ostream* os) { *os << c.name; }

class AtAnswerTest : public PortTest, public ::testing::WithParamInterface<AtAnswerCase> {};

TEST_P(AtAnswerTest, AnswerDecides) {
  auto port = Diag();
  if (GetParam().answer != nullptr) Script(kPhonePort, kDiagInterface, GetParam().answer);
  EXPECT_EQ(port->SwitchMode(3), GetParam().status);
  const int success = GetParam().status == kInterfaceOk ? 1 : 0;
  EXPECT_TRUE(log_.Contains("AT+MODE switch, success = (" + std::to_string(success) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Answers, AtAnswerTest, ::testing::ValuesIn(kAtAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that times out succeeds with what went out; a command cut short
// never reached the phone, so the switch fails whatever the phone answers.
struct AtShortWriteCase {
  const char* name;
  uint32_t sent;  // bytes of the command that go out before the time-out
};

void PrintTo(const AtShortWriteCase& c, std::ostream* os) { *os << c.name; }

class AtSwitchThatWroteNothingReportsSuccess
    : public PortTest,
      public ::testing::WithParamInterface<AtShortWriteCase> {};

TEST_P(AtSwitchThatWroteNothingReportsSuccess, ShortWriteFails) {
  auto port = Modem();
  ASSERT_EQ(
      plx_lab_set_fault(PLX_LAB_FAULT_WRITE_TIMEOUT, kPhonePort, kModemInterface, GetParam().sent),
      PLX_LAB_OK);
  EXPECT_EQ(port->SwitchMode(3), kInterfaceNoCompletion);
  EXPECT_TRUE(log_.Contains("AT+MODE write timed out, written = (" +
                            std::to_string(GetParam().sent) + ") of (11)"));
  EXPECT_TRUE(log_.Contains("AT+MODE switch, success = (0)"));
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kModemInterfaceClass, kModemPart));
}

INSTANTIATE_TEST_SUITE_P(Writes, AtSwitchThatWroteNothingReportsSuccess,
                         ::testing::Values(AtShortWriteCase{"NothingWritten", 0},
                                           AtShortWriteCase{"PartWritten", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, AtSwitchReEnumeratesThePhone) {
  WriteSettings("[HALVMODEM]\npid_61fe=1\n");  // no filter driver: the setting does not matter
  auto port = Modem();
  EXPECT_EQ(port->SwitchMode(3), kInterfaceOk);
  EXPECT_EQ(Received(kPhonePort, kModemInterface), "AT+MODE=3\r\n");
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kComPortInterfaceClass, "pid_6103"));
}

TEST_F(PortTest, AtModeThePhoneLacksFails) {
  auto port = Modem();
  EXPECT_EQ(port->SwitchMode(9), kInterfaceNoCompletion);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kModemInterfaceClass, kModemPart));
}

TEST_F(PortTest, SwitchClosesThePortAndTheNextReadSetsItUpAgain) {
  auto port = Diag();
  ASSERT_TRUE(port->Open(0));
  Script(kPhonePort, kDiagInterface, "\r\nERROR\r\n");
  EXPECT_EQ(port->SwitchMode(3), kInterfaceNoCompletion);
  Disarrange(port->GetDevicePath());  // opens: the switch closed the port
  std::string text;
  EXPECT_EQ(Read(*port, text), kInterfaceOk);
  port->Close(0);
  ExpectSetUp(port->GetDevicePath());
}

// ---------------------------------------------------------------------------
// Modem filter driver switch

TEST_F(PortTest, FilterDriverSwitchesWithoutTheAtLine) {
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  EXPECT_EQ(port->SwitchMode(3), kInterfaceOk);
  EXPECT_TRUE(log_.Contains("lft = (devarada)"));
  EXPECT_TRUE(log_.Contains("HALVMODEM switch, error = (0)"));
  EXPECT_EQ(Received(kFilterPort, kFilteredModemInterface), "");
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kComPortInterfaceClass, "pid_6303"));
}

TEST_F(PortTest, FilterDriverTurnedOffUsesTheAtLine) {
  WriteSettings("[HALVMODEM]\npid_6302=0\n");
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  EXPECT_EQ(port->SwitchMode(3), kInterfaceOk);
  EXPECT_TRUE(log_.Contains("ini halvmodem off"));
  EXPECT_EQ(Received(kFilterPort, kFilteredModemInterface), "AT+MODE=3\r\n");
}

TEST_F(PortTest, FilterDriverRefusingTheModeFails) {
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  EXPECT_EQ(port->SwitchMode(9), kInterfaceNoCompletion);
  EXPECT_TRUE(log_.Contains("HALVMODEM switch, error = (7)"));
}

// The driver fails the request at once: no event comes, so waiting for one
// would only run out the time-out.
TEST_F(PortTest, FilterDriverRefusalIsNotWaitedFor) {
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  EXPECT_EQ(port->SwitchMode(9), kInterfaceNoCompletion);
  EXPECT_TRUE(Logged(log_, "HALVMODEM request failed"));
  EXPECT_FALSE(Logged(log_, "HALVMODEM overlap error"));
}

// The driver holds the request past its cancellation: the request's memory
// is kept until the driver lets it go, and the port stays the driver's.
TEST_F(PortTest, FilterDriverHoldingItsRequestKeepsItsMemory) {
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kFilterPort, -1, 0), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IGNORE_CANCEL, kFilterPort, -1, 0), PLX_LAB_OK);
  const size_t kept = HeldRequests::Instance().Count();
  EXPECT_EQ(port->SwitchMode(3), kInterfaceNoCompletion);
  EXPECT_TRUE(log_.Contains("HALVMODEM request still held by the driver"));
  EXPECT_TRUE(log_.Contains("HALVMODEM switch, error = (7)"));
  EXPECT_EQ(HeldRequests::Instance().Count(), kept + 1);
  EXPECT_FALSE(OpenPort(port->GetDevicePath()));

  ASSERT_EQ(plx_lab_release(kFilterPort, -1), PLX_LAB_OK);
  EXPECT_EQ(HeldRequests::Instance().Count(), kept);
  EXPECT_TRUE(OpenPort(port->GetDevicePath()));
}

TEST_F(PortTest, FilterDriverThatNeverCompletesIsCancelled) {
  auto port = Attached<CUSBPortInterface>(kModemInterfaceClass, kFilteredModemPart);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kFilterPort, -1, 0), PLX_LAB_OK);
  EXPECT_EQ(port->SwitchMode(3), kInterfaceNoCompletion);
  EXPECT_TRUE(Logged(log_, "HALVMODEM overlap error"));
  EXPECT_TRUE(log_.Contains("HALVMODEM switch, error = (7)"));
  EXPECT_TRUE(OpenPort(port->GetDevicePath())) << "the switch left the port open";
}

}  // namespace
}  // namespace plx::test
