// How the phone's answers reach host reads on a bulk IN pipe, packet by
// packet of the endpoint's wMaxPacketSize: the ADB driver's plain transfers
// (a full buffer leaves the rest at the device, a packet larger than the
// room left overruns the read and is lost) and WinUSB's pipe policies
// (partial reads keep the excess, AUTO_FLUSH drops it, no partial reads
// fails the read).
#include <string>
#include <vector>

#include "lab/drivers/adb_driver.h"
#include "lab/drivers/bulk_function.h"
#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kReadTimeoutMs = 30;
constexpr uint32_t kAllowPartialReads = 0x05;
constexpr uint32_t kAutoFlush = 0x06;
constexpr uint32_t kTimedOut = 0xFFFFFFFF;  // a read that got nothing in time

// Boot loaders whose bulk IN endpoint takes 8-byte packets: "A8" behind the
// ADB driver, "W8" behind WinUSB. The serial numbers make answers of
// 12 bytes (a full packet and a short one) and of 8 (a full packet, then a
// zero-length one).
constexpr char kPacketLab[] = R"({
  "controllers": [ { "ports": 4 } ],
  "models": [
    { "name": "A8", "vendorId": "f1a0", "product": "Halvex Boot", "modes": [
      { "mode": 1, "productId": "6a08", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "42", "protocol": "03", "driver": "adb",
          "firmware": "fastboot", "classes": ["adb"],
          "endpoints": [ { "address": "81", "maxPacket": 8 }, { "address": "01" } ] } ] } ] },
    { "name": "W8", "vendorId": "f1a0", "product": "Fastboot Mode", "modes": [
      { "mode": 1, "productId": "6a09", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "42", "protocol": "03", "driver": "winusb",
          "firmware": "fastboot", "classes": ["adb"],
          "endpoints": [ { "address": "81", "maxPacket": 8 }, { "address": "02" } ] } ] } ] } ] })";

constexpr char kLongAnswer[] = "OKAYSERIAL12";  // getvar:serialno of the phones on "0.1"
constexpr char kWholePacket[] = "OKAYS008";     // of the phones on "0.2"

// One read's outcome: its bytes, or the error it failed with.
struct Outcome {
  std::string bytes;
  uint32_t error = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Got(const std::string& bytes) { return {bytes, 0}; }
Outcome Failed(uint32_t error) { return {"", error}; }

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.error != 0 ? "error " + std::to_string(outcome.error)
                                    : "\"" + outcome.bytes + "\"");
}

// Reads of the given lengths after one command, and what each gets.
struct ReadCase {
  const char* name;
  const char* port;  // "0.1": the 12-byte answer, "0.2": the 8-byte one
  std::vector<uint32_t> lengths;
  std::vector<Outcome> outcomes;
};

class BulkPacketTest : public LabTest {
 protected:
  void SetUp() override {
    std::string error;
    auto spec = LabFileParser::ParseText(kPacketLab, &error);
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
  }

  void Plug(const char* port, const char* model, const char* serial) {
    ASSERT_EQ(lab.Plug(port, model, 1, serial), LabError::kOk);
  }

  std::string AdbPath() { return OnePath(*InterfaceClassByName("adb")); }
};

// --- The ADB driver -----------------------------------------------------------

class AdbPacketTest : public BulkPacketTest, public ::testing::WithParamInterface<ReadCase> {
 protected:
  void SetUp() override {
    BulkPacketTest::SetUp();
    Plug(GetParam().port, "A8", std::string(GetParam().port) == "0.1" ? "SERIAL12" : "S008");
    const std::string path = AdbPath();
    ASSERT_FALSE(path.empty());
    writePipe_ = Open(path + "\\BulkWrite");
    readPipe_ = Open(path + "\\BulkRead");
    ASSERT_NE(writePipe_, nullptr);
    ASSERT_NE(readPipe_, nullptr);
  }
  void TearDown() override {
    lab.CloseDevice(writePipe_);
    lab.CloseDevice(readPipe_);
  }

  void Send(const std::string& command) {
    const AdbBulkBlock block{0, static_cast<uint32_t>(command.size()), command.data(), 0};
    uint32_t count = 0;
    uint32_t returned = 0;
    ASSERT_TRUE(lab.IoControl(writePipe_, AdbDriver::kIoctlBulkWrite, &block, sizeof block, &count,
                              sizeof count, &returned, nullptr));
  }

  Outcome Read(uint32_t length) {
    const AdbBulkBlock block{kReadTimeoutMs, 0, nullptr, 0};
    std::vector<uint8_t> buffer(length + 1, 0);
    uint32_t returned = 0;
    if (!lab.IoControl(readPipe_, AdbDriver::kIoctlBulkRead, &block, sizeof block, buffer.data(),
                       length, &returned, nullptr)) {
      const uint32_t error = os::LastError();
      return Failed(error == os::kErrorSemTimeout ? kTimedOut : error);
    }
    return Got(std::string(buffer.begin(), buffer.begin() + returned));
  }

  os::DeviceHandle writePipe_ = nullptr;
  os::DeviceHandle readPipe_ = nullptr;
};

TEST_P(AdbPacketTest, ReadsTakeWholePackets) {
  Send("getvar:serialno");
  std::vector<Outcome> outcomes;
  for (uint32_t length : GetParam().lengths) outcomes.push_back(Read(length));
  EXPECT_EQ(outcomes, GetParam().outcomes);
}

const uint32_t kOverrun = BulkFunction::kOverrunError;

const ReadCase kAdbCases[] = {
    {"RoomForTheWholeAnswer", "0.1", {64, 64}, {Got(kLongAnswer), Failed(kTimedOut)}},
    {"ExactlyTheAnswer", "0.1", {12, 64}, {Got(kLongAnswer), Failed(kTimedOut)}},
    // A multiple of the packet size ends full; the short packet stays.
    {"OnePacketThenTheRest", "0.1", {8, 64}, {Got("OKAYSERI"), Got("AL12")}},
    // Room for the full packet and 2 bytes: the short packet overruns and
    // is lost with what the read had taken.
    {"ShortPacketOverrunsTheRoomLeft", "0.1", {10, 64}, {Failed(kOverrun), Failed(kTimedOut)}},
    // Less than a packet: the first packet is lost, the short one stays.
    {"FirstPacketOverrunsASmallRead", "0.1", {6, 64}, {Failed(kOverrun), Got("AL12")}},
    // An answer that fills its packet ends with a zero-length packet,
    // which a read whose buffer the packet filled leaves at the device.
    {"ZeroLengthPacketAfterAFullBuffer",
     "0.2",
     {8, 64, 64},
     {Got(kWholePacket), Got(""), Failed(kTimedOut)}},
    {"ZeroLengthPacketEndsALargerRead", "0.2", {64, 64}, {Got(kWholePacket), Failed(kTimedOut)}},
};

INSTANTIATE_TEST_SUITE_P(Reads, AdbPacketTest, ::testing::ValuesIn(kAdbCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- WinUSB ---------------------------------------------------------------------

// Policies set on the IN pipe before the reads: ALLOW_PARTIAL_READS and
// AUTO_FLUSH, each left alone when negative.
struct PolicyCase {
  const char* name;
  int allowPartialReads;
  int autoFlush;
  std::vector<uint32_t> lengths;
  std::vector<Outcome> outcomes;
};

class WinUsbPacketTest : public BulkPacketTest, public ::testing::WithParamInterface<PolicyCase> {
 protected:
  void SetUp() override {
    BulkPacketTest::SetUp();
    Plug("0.1", "W8", "SERIAL12");
    file_ = Open(AdbPath(), os::kFileFlagOverlapped);
    ASSERT_NE(file_, nullptr);
    ASSERT_TRUE(lab.WinUsbInitialize(file_, &winUsb_));
  }
  void TearDown() override {
    lab.WinUsbFree(winUsb_);
    lab.CloseDevice(file_);
  }

  bool SetFlag(uint32_t policy, int value) {
    const uint8_t flag = static_cast<uint8_t>(value);
    return value < 0 || lab.WinUsbSetPipePolicy(winUsb_, kIn, policy, sizeof flag, &flag);
  }

  Outcome Read(uint32_t length) {
    const uint32_t timeout = kReadTimeoutMs;
    EXPECT_TRUE(
        lab.WinUsbSetPipePolicy(winUsb_, kIn, os::kPipeTransferTimeout, sizeof timeout, &timeout));
    std::vector<uint8_t> buffer(length + 1, 0);
    uint32_t transferred = 0;
    if (!lab.WinUsbReadPipe(winUsb_, kIn, buffer.data(), length, &transferred, nullptr)) {
      const uint32_t error = os::LastError();
      return Failed(error == os::kErrorSemTimeout ? kTimedOut : error);
    }
    return Got(std::string(buffer.begin(), buffer.begin() + transferred));
  }

  static constexpr uint8_t kIn = 0x81;
  static constexpr uint8_t kOut = 0x02;
  os::DeviceHandle file_ = nullptr;
  os::WinUsbHandle winUsb_ = nullptr;
};

TEST_P(WinUsbPacketTest, PoliciesDecideWhatBecomesOfTheExcess) {
  ASSERT_TRUE(SetFlag(kAllowPartialReads, GetParam().allowPartialReads));
  ASSERT_TRUE(SetFlag(kAutoFlush, GetParam().autoFlush));
  const std::string command = "getvar:serialno";
  uint32_t written = 0;
  ASSERT_TRUE(lab.WinUsbWritePipe(winUsb_, kOut, reinterpret_cast<const uint8_t*>(command.data()),
                                  static_cast<uint32_t>(command.size()), &written, nullptr));
  std::vector<Outcome> outcomes;
  for (uint32_t length : GetParam().lengths) outcomes.push_back(Read(length));
  EXPECT_EQ(outcomes, GetParam().outcomes);
}

const PolicyCase kPolicyCases[] = {
    {"DefaultKeepsTheExcessForTheNextRead", -1, -1, {10, 64}, {Got("OKAYSERIAL"), Got("12")}},
    {"ExcessOfASmallReadComesInPieces",
     -1,
     -1,
     {3, 3, 64, 64},
     {Got("OKA"), Got("YSE"), Got("RI"), Got("AL12")}},
    {"AutoFlushDropsTheExcess", 1, 1, {10, 64}, {Got("OKAYSERIAL"), Failed(kTimedOut)}},
    {"NoPartialReadsFailsTheRead", 0, -1, {10, 64}, {Failed(kOverrun), Failed(kTimedOut)}},
    {"NoPartialReadsKeepsAFullBuffersRest", 0, -1, {8, 64}, {Got("OKAYSERI"), Got("AL12")}},
};

INSTANTIATE_TEST_SUITE_P(Policies, WinUsbPacketTest, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BulkPacketTest, WinUsbFlagPoliciesTakeOneByte) {
  Plug("0.1", "W8", "SERIAL12");
  os::DeviceHandle file = Open(AdbPath(), os::kFileFlagOverlapped);
  os::WinUsbHandle winUsb = nullptr;
  ASSERT_TRUE(lab.WinUsbInitialize(file, &winUsb));
  const uint32_t word = 1;
  EXPECT_FALSE(lab.WinUsbSetPipePolicy(winUsb, 0x81, kAllowPartialReads, sizeof word, &word));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidParameter);
  lab.WinUsbFree(winUsb);
  lab.CloseDevice(file);
}

// A phone that answers nothing: the device file's own request stays
// pending, as any unanswered request; the driver ends only its bulk
// transfers, at their block's time-out.
TEST_F(BulkPacketTest, UnansweredAdbPhoneTimesOutOnlyTheBulkTransfers) {
  Plug("0.1", "A8", "SERIAL12");
  lab.AddFault({FaultKind::kNeverComplete, "0.1", -1, 0});
  os::DeviceHandle device = Open(AdbPath(), os::kFileFlagOverlapped);
  os::DeviceHandle readPipe = Open(AdbPath() + "\\BulkRead");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(readPipe, nullptr);
  os::UniqueEvent done(os::CreateEvent(true, false));
  os::Overlapped overlapped;
  overlapped.event = done.get();
  uint8_t descriptor[18] = {};
  uint32_t returned = 0;
  EXPECT_FALSE(lab.IoControl(device, AdbDriver::kIoctlGetDeviceDescriptor, nullptr, 0, descriptor,
                             sizeof descriptor, &returned, &overlapped));
  EXPECT_EQ(os::LastError(), os::kErrorIoPending);
  const AdbBulkBlock block{kReadTimeoutMs, 0, nullptr, 0};
  uint8_t buffer[64] = {};
  EXPECT_FALSE(lab.IoControl(readPipe, AdbDriver::kIoctlBulkRead, &block, sizeof block, buffer,
                             sizeof buffer, &returned, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorSemTimeout);
  lab.CloseDevice(readPipe);
  lab.CloseDevice(device);  // ends the pending request
  EXPECT_EQ(os::WaitForEvent(done.get(), 0), os::WaitResult::kSignaled);
}

}  // namespace
}  // namespace plx::lab::testing
