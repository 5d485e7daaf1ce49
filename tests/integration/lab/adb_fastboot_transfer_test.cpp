// Host reads and writes over the ADB driver and WinUSB, through the entry,
// on phones of the lab: the ADB connection, fastboot "getvar:", time-outs,
// WinUSB missing at first, a phone pulled during a read, several phones at
// once, and which object the ADB rules make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adb_lab.h"
#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kAdb = 23;
constexpr uint32_t kFastboot = 28;
constexpr uint32_t kShortTimeoutMs = 30;
constexpr uint32_t kLongTimeoutMs = 10000;
constexpr uint32_t kConnect = 0x4E584E43;  // "CNXN"

std::string AdbHeader(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload) {
  uint32_t check = 0;
  for (unsigned char c : payload) check += c;
  std::string header;
  for (uint32_t word :
       {command, arg0, arg1, static_cast<uint32_t>(payload.size()), check, command ^ 0xFFFFFFFFu}) {
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(word >> shift));
  }
  return header;
}

class AdbFastbootTransferTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings("[VENDOR]\nvid_f1a0=1\n");
  }

  // Starts on `lab` and waits for `count` arrivals; the device IDs by port
  // order are 0, 1, 2, ...
  void StartOn(const std::string& lab, size_t count) {
    LoadLab(lab);
    StartLibrary();
    ASSERT_EQ(HostMessages(count).size(), count);
  }

  uint32_t Write(uint16_t deviceId, uint32_t type, const std::string& bytes,
                 uint32_t* written = nullptr) {
    std::string copy = bytes;
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = reinterpret_cast<uint8_t*>(copy.data());
    request.length = static_cast<uint32_t>(copy.size());
    request.timeoutMs = kLongTimeoutMs;
    request.interfaceType = type;
    const uint32_t result = Call(OP_WRITE_INTERFACE, &request);
    if (written != nullptr) *written = request.length;
    return result;
  }

  uint32_t Read(uint16_t deviceId, uint32_t type, std::string* bytes, uint32_t timeoutMs,
                uint32_t capacity = 256) {
    std::string buffer(capacity, '\0');
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = reinterpret_cast<uint8_t*>(buffer.data());
    request.length = capacity;
    request.timeoutMs = timeoutMs;
    request.interfaceType = type;
    const uint32_t result = Call(OP_READ_INTERFACE, &request);
    if (result == PLX_RESULT_OK) bytes->assign(buffer.data(), request.length);
    return result;
  }

  std::string Getvar(uint16_t deviceId, const std::string& name) {
    EXPECT_EQ(Write(deviceId, kFastboot, "getvar:" + name), PLX_RESULT_OK);
    std::string reply;
    EXPECT_EQ(Read(deviceId, kFastboot, &reply, kLongTimeoutMs), PLX_RESULT_OK);
    return reply;
  }

  // A raw command: the name goes out as it is, the reply comes back into
  // `capacity` bytes.
  uint32_t RunRaw(uint16_t deviceId, const char* name, uint32_t capacity, std::string* reply) {
    CommandRequest request = {};
    request.deviceId = deviceId;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.interfaceType = kFastboot;
    request.timeoutMs = kShortTimeoutMs * 10;
    std::string buffer(capacity, '\0');
    uint32_t length = capacity;
    CommandResponse response = {0, reinterpret_cast<uint8_t*>(buffer.data()), &length};
    const uint32_t result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    if (result == PLX_RESULT_OK) reply->assign(buffer.data(), std::min(length, capacity));
    return result;
  }

  uint16_t DeviceOf(uint32_t type) {
    for (const HostMessage& message : HostMessages(0, 0)) {
      if (message.message == arrival_ && message.type == type) return message.deviceId;
    }
    return PLX_NO_DEVICE_ID;
  }
};

TEST_F(AdbFastbootTransferTest, AdbConnectionRequestGetsTheDevicesConnection) {
  StartOn(AdbLab(), 3);
  const uint16_t adb = DeviceOf(kAdb);
  ASSERT_NE(adb, PLX_NO_DEVICE_ID);
  const std::string banner("host::\0", 7);
  uint32_t written = 0;
  ASSERT_EQ(Write(adb, kAdb, AdbHeader(kConnect, 0x01000000, 4096, banner), &written),
            PLX_RESULT_OK);
  EXPECT_EQ(written, 24u);
  ASSERT_EQ(Write(adb, kAdb, banner), PLX_RESULT_OK);
  std::string header;
  ASSERT_EQ(Read(adb, kAdb, &header, kLongTimeoutMs, 24), PLX_RESULT_OK);
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(header.substr(0, 4), "CNXN");
  std::string identity;
  ASSERT_EQ(Read(adb, kAdb, &identity, kLongTimeoutMs), PLX_RESULT_OK);
  EXPECT_EQ(identity.rfind("device::", 0), 0u) << identity;
}

// F1 is served by the ADB driver, W1 by WinUSB; both are type 28 and answer alike.
TEST_F(AdbFastbootTransferTest, GetvarOverBothTransports) {
  StartOn(AdbLab(), 3);
  std::vector<uint16_t> fastboot;
  for (const HostMessage& message : HostMessages(3)) {
    if (message.type == kFastboot) fastboot.push_back(message.deviceId);
  }
  ASSERT_EQ(fastboot.size(), 2u);
  for (uint16_t device : fastboot) {
    EXPECT_EQ(Getvar(device, "version"), "OKAY0.4") << device;
    EXPECT_EQ(Getvar(device, "no-such-variable"), "FAILunknown variable") << device;
  }
}

TEST_F(AdbFastbootTransferTest, ReadWithoutAnAnswerTimesOutOnBothDrivers) {
  StartOn(AdbLab(), 3);
  for (const HostMessage& message : HostMessages(3)) {
    std::string reply;
    EXPECT_EQ(Read(message.deviceId, message.type, &reply, kShortTimeoutMs), 10u)
        << message.deviceId;
  }
}

// The library keeps winusb.dll loaded for the life of the process, as any
// DLL it loads: the first load is a process's, so the test has one of its
// own whatever ran before it.
TEST_F(AdbFastbootTransferTest, WinUsbMissingAtFirstIsLoadedForALaterPhone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string lab = AdbLab();
        lab.insert(1, R"("winUsb": false, )");
        StartOn(lab, 3);
        const uint16_t first = 2;  // W1 on port 0.3
        EXPECT_EQ(Write(first, kFastboot, "getvar:version"), 8u);
        EXPECT_EQ(plx_lab_set_winusb(1), PLX_LAB_OK);
        EXPECT_EQ(plx_lab_plug(kSecondWinUsbPort, "W2", -1, nullptr), PLX_LAB_OK);
        EXPECT_EQ(HostMessages(4).size(), 4u);
        EXPECT_EQ(Getvar(3, "serialno"), "OKAYW2SERIAL");
        std::fflush(stdout);
        std::_Exit(HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AdbFastbootTransferTest, PhonePulledDuringAReadFailsTheRead) {
  StartOn(AdbLab(), 3);
  for (const char* port : {kAdbPort, kWinUsbPort}) {
    const uint16_t device = port == kAdbPort ? 0 : 2;
    const uint32_t type = port == kAdbPort ? kAdb : kFastboot;
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, port, -1, 0), PLX_LAB_OK);
    std::string reply;
    EXPECT_EQ(Read(device, type, &reply, 0), 11u) << port;
  }
  ASSERT_EQ(HostMessages(5).size(), 5u) << "both removals reach the host";
  std::string reply;
  EXPECT_EQ(Read(0, kAdb, &reply, kShortTimeoutMs), PLX_RESULT_NO_DEVICE);
}

// The library stopped while host threads wait in reads on both drivers:
// the stop cancels them, each read fails, and after a new start the phones
// answer again.
TEST_F(AdbFastbootTransferTest, StopDuringReadsOnBothDrivers) {
  StartOn(AdbLab(), 3);
  constexpr uint32_t kReadMs = 1500;
  struct Reader {
    uint16_t deviceId;
    uint32_t type;
    std::future<uint32_t> result;
  };
  Reader readers[] = {{0, kAdb, {}}, {2, kFastboot, {}}};
  log_.Mark();
  for (Reader& reader : readers) {
    reader.result = std::async(std::launch::async, [this, &reader] {
      std::string bytes;
      return Read(reader.deviceId, reader.type, &bytes, kReadMs);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kReadMs / 5));  // into the reads
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  for (Reader& reader : readers) EXPECT_EQ(reader.result.get(), 11u) << reader.deviceId;

  StartLibrary();
  ASSERT_GE(HostMessages(6).size(), 6u);
  EXPECT_EQ(Getvar(2, "serialno"), "OKAYW1SERIAL");
  EXPECT_EQ(Getvar(1, "serialno"), "OKAYF1SERIAL");
}

// Each host thread talks to its own phone; none waits for another.
TEST_F(AdbFastbootTransferTest, HostThreadsOnSeveralPhones) {
  StartOn(AdbLab(), 3);
  ASSERT_EQ(plx_lab_plug(kSecondWinUsbPort, "W2", -1, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(4).size(), 4u);
  constexpr int kRounds = 20;
  const std::vector<std::pair<uint16_t, std::string>> phones = {
      {1, "OKAYF1SERIAL"}, {2, "OKAYW1SERIAL"}, {3, "OKAYW2SERIAL"}};
  std::vector<int> answered(phones.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < phones.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        if (Getvar(phones[i].first, "serialno") == phones[i].second) ++answered[i];
      }
    });
  }
  std::thread adb([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::string reply;
      Read(0, kAdb, &reply, 1);
    }
  });
  for (auto& thread : threads) thread.join();
  adb.join();
  for (size_t i = 0; i < phones.size(); ++i) EXPECT_EQ(answered[i], kRounds) << phones[i].first;
}

// Boot loaders whose bulk IN endpoint takes 8-byte packets, so that the
// 12-byte answer to "getvar:serialno" is a full packet and a short one:
// "F8" behind the ADB driver (port 0.1, device 0), "W8" behind WinUSB
// (port 0.2, device 1).
constexpr char kPacketLab[] = R"({ "models": [
    { "name": "F8", "vendorId": "f1a0", "product": "Halvex Boot", "serial": "SERIAL12",
      "modes": [ { "mode": 1, "productId": "6a08", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "42", "protocol": "03", "driver": "adb",
          "firmware": "fastboot", "classes": ["adb"],
          "endpoints": [ { "address": "81", "maxPacket": 8 }, { "address": "01" } ] } ] } ] },
    { "name": "W8", "vendorId": "f1a0", "product": "Fastboot Mode", "serial": "SERIAL12",
      "modes": [ { "mode": 1, "productId": "6a09", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "42", "protocol": "03", "driver": "winusb",
          "firmware": "fastboot", "classes": ["adb"],
          "endpoints": [ { "address": "81", "maxPacket": 8 }, { "address": "02" } ] } ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "F8" }, { "port": "0.2", "model": "W8" } ] })";

// A host read of the answer and what it gets: the bytes, or a failure.
struct PacketRead {
  uint32_t capacity;
  uint32_t result;
  const char* bytes;  // on success
};

struct PacketCase {
  const char* name;
  uint16_t deviceId;
  std::vector<PacketRead> reads;
};

class PacketReadTest : public AdbFastbootTransferTest,
                       public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketReadTest, AnswerLongerThanTheReadComesAsThePhoneSentIt) {
  StartOn(kPacketLab, 2);
  const PacketCase& c = GetParam();
  log_.Mark();
  ASSERT_EQ(Write(c.deviceId, kFastboot, "getvar:serialno"), PLX_RESULT_OK);
  for (const PacketRead& read : c.reads) {
    std::string bytes;
    ASSERT_EQ(Read(c.deviceId, kFastboot, &bytes, kShortTimeoutMs * 10, read.capacity), read.result)
        << read.capacity;
    if (read.result == PLX_RESULT_OK) {
      EXPECT_EQ(bytes, read.bytes) << read.capacity;
    }
  }
  // Whatever the reads did, the next command gets its own whole answer.
  EXPECT_EQ(Getvar(c.deviceId, "version"), "OKAY0.4");
}

const PacketCase kPacketCases[] = {
    // A multiple of the packet size ends full, and the rest stays.
    {"AdbDriverReadOfAPacketLeavesTheRest", 0, {{8, 0, "OKAYSERI"}, {8, 0, "AL12"}}},
    // Room left for less than the short packet: the driver fails the read
    // (the packet overran it) and the answer is lost.
    {"AdbDriverReadOverrunFailsAndLosesTheAnswer", 0, {{10, 11, ""}, {64, 10, ""}}},
    {"AdbDriverWholeAnswer", 0, {{12, 0, "OKAYSERIAL12"}}},
    // WinUSB keeps what did not fit for the next read, whatever the length.
    {"WinUsbKeepsTheExcessForTheNextRead", 1, {{10, 0, "OKAYSERIAL"}, {64, 0, "12"}}},
    {"WinUsbReadOfAPacketLeavesTheRest", 1, {{8, 0, "OKAYSERI"}, {64, 0, "AL12"}}},
};

INSTANTIATE_TEST_SUITE_P(Packets, PacketReadTest, ::testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command's reply longer than its room leaves the rest at the phone (the
// ADB driver, a read of whole packets) or in WinUSB's keeping (any read);
// the next command's reply is its own all the same.
TEST_F(AdbFastbootTransferTest, RestOfALongReplyIsNoPartOfTheNextCommandsReply) {
  StartOn(kPacketLab, 2);
  struct Case {
    uint16_t deviceId;
    uint32_t capacity;
    const char* first;
  };
  constexpr Case kCases[] = {{0, 8, "OKAYSERI"}, {1, 4, "OKAY"}};
  for (const Case& c : kCases) {
    std::string reply;
    ASSERT_EQ(RunRaw(c.deviceId, "getvar:serialno", c.capacity, &reply), PLX_RESULT_OK);
    EXPECT_EQ(reply, c.first);
    ASSERT_EQ(RunRaw(c.deviceId, "getvar:version", 64, &reply), PLX_RESULT_OK);
    EXPECT_EQ(reply, "OKAY0.4") << c.deviceId;
  }
}

TEST_F(AdbFastbootTransferTest, OverrunReadLogsTheDriversError) {
  StartOn(kPacketLab, 2);
  ASSERT_EQ(Write(0, kFastboot, "getvar:serialno"), PLX_RESULT_OK);
  std::string bytes;
  EXPECT_EQ(Read(0, kFastboot, &bytes, kLongTimeoutMs, 6), 11u);
  EXPECT_TRUE(log_.Contains("CUSBADBInterface::ReadData - DeviceIOControl error (0x1f)"));
}

// The ADB rules with vendors other than the family's: which product texts
// and paths make a fastboot interface (28) and which an ADB one (23).
struct RuleCase {
  const char* name;
  const char* vendor;
  const char* product;  // the USB product ID
  const char* text;     // the product string
  const char* settings;
  uint32_t type;
};

class AdbRuleTest : public LabTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(AdbRuleTest, GivesTheType) {
  const RuleCase& c = GetParam();
  WriteSettings(std::string("[VENDOR]\nvid_1234=1\nvid_18d1=1\nvid_f1a0=1\n") + c.settings);
  LoadLab(std::string(R"({ "models": [ { "name": "R", "vendorId": ")") + c.vendor +
          R"(", "product": ")" + c.text + R"(", "modes": [ { "mode": 1, "productId": ")" +
          c.product + R"(", "interfaces": [ { "number": 0, "driver": "adb", "classes": ["adb"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] } ],
          "plugged": [ { "port": "0.1", "model": "R" } ] })");
  StartLibrary();
  const std::vector<HostMessage> messages = HostMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, c.type);
}

const RuleCase kRuleCases[] = {
    {"FastbootOfAnotherVendor", "1234", "0001", "Fastboot", "", kAdb},
    {"FastbootOfAVendorTheSettingNames", "1234", "0001", "Fastboot", "FastbootVendor=vid_1234\n",
     kFastboot},
    {"FamilyVendorNoLongerTheOneWhenTheSettingNamesAnother", "f1a0", "0001", "Fastboot",
     "FastbootVendor=1234\n", kAdb},
    {"FastbootOfTheFamily", "f1a0", "0002", "Android Fastboot", "", kFastboot},
    {"ApFlashOfD00d", "18d1", "d00d", "Halvex AP Flash", "", kFastboot},
    {"FastbootOfD00dIsNotApFlash", "18d1", "d00d", "Fastboot", "", kAdb},
    {"FastbootAloneOf708cInAnyCase", "18d1", "708c", "FASTBOOT", "", kFastboot},
    {"MoreThanFastbootOf708c", "18d1", "708c", "fastboot mode", "", kAdb},
    {"FastbootAloneOf708cOfAnotherVendor", "1234", "708c", "fastboot", "", kAdb},
    {"HalvexBootOfAnyVendor", "1234", "0003", "Halvex Boot Loader", "", kFastboot},
    {"PlainAdbPhone", "1234", "0004", "Phone", "", kAdb},
};

INSTANTIATE_TEST_SUITE_P(Rules, AdbRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx::test
