// The network interface through HVXPLX_OnCall on lab phones whose services
// are real TCP listeners on loopback: the service table, host reads and
// writes, commands over network services, an adapter that comes late, the
// drivers' address rules, a refused service, a phone pulled during a read,
// and host threads on several phones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kBootType = 1003;
constexpr uint32_t kEchoType = 3;       // port 11006
constexpr uint32_t kRefusedType = 4;    // port 11007
constexpr uint32_t kSilentType = 21;    // port 11008
constexpr uint32_t kSettingsType = 16;  // port 11005
constexpr uint32_t kHungType = 4;       // port 11007 of the HUNG phone
constexpr uint32_t kClosingType = 22;   // port 11009 of the HUNG phone
constexpr uint32_t kQcType = 21;        // port 11008 of the QC phone
constexpr uint32_t kConnectFailed = 9;
constexpr uint32_t kReadTimeout = 10;
constexpr uint32_t kReadFailed = 11;
constexpr uint32_t kLongTimeoutMs = 10000;
constexpr uint32_t kShortTimeoutMs = 100;
constexpr uint32_t kLateMs = 8000;      // waits for what the delay timer brings
constexpr uint32_t kRetriesMs = 30000;  // waits for every retry of a dead service

constexpr char kCommandFile[] = "tc_commands.txt";
constexpr char kBootFile[] = "boot_commands.txt";
constexpr char kQcFile[] = "qc_commands.txt";
constexpr char kNetworking[] = "Halvex Networking Interface";

// A phone model with one network function: its driver service and network.
struct Model {
  const char* name;
  const char* productId;
  const char* service;
  const char* network;  // the "network" object's members
};

// The full phone: test commands on 11000, boot on 11002, echo on 11006, a
// refused 11007 and a silent 11008.
constexpr char kFullServices[] =
    R"("services": [ { "port": 11000, "answers": "test" }, { "port": 11002, "answers": "boot" },
                     { "port": 11006, "answers": "echo" }, { "port": 11007, "answers": "refuse" },
                     { "port": 11008, "answers": "silent" } ])";

const Model kModels[] = {
    {"FULL", "7701", "rndis_halvex", kFullServices},
    {"LATE", "7702", "rndis_halvex",
     R"("adapterDelayMs": 1500, "services": [ { "port": 11006, "answers": "echo" } ])"},
    {"NO_DHCP", "7703", "rndis_halvex",
     R"("dhcp": false, "services": [ { "port": 11006, "answers": "echo" } ])"},
    // The maker's driver: no table is read, the settings name the services.
    {"MAKER", "7704", "Halvex_NA", R"("services": [ { "port": 11006, "answers": "echo" } ])"},
    {"MAKER_EDGE", "7705", "Halvex_NA",
     R"("hostOctet": 255, "services": [ { "port": 11006, "answers": "echo" } ])"},
    {"FOREIGN", "7706", "usbser", R"("services": [ { "port": 11006, "answers": "echo" } ])"},
    {"QC", "7707", "rndis_halvex", R"("services": [ { "port": 11008, "answers": "qc" } ])"},
    {"LEASE", "7708", "rndis_halvex",
     R"("leaseDelayMs": 1200, "services": [ { "port": 11006, "answers": "echo" } ])"},
    {"LEASE_MAKER", "770a", "Halvex_NA",
     R"("leaseDelayMs": 1200, "services": [ { "port": 11006, "answers": "echo" } ])"},
    // A hung service on 11007 (connects go unanswered), a silent 11008 and
    // an echo on 11009 that closes its end after each answer.
    {"HUNG", "770b", "rndis_halvex",
     R"("services": [ { "port": 11006, "answers": "echo" }, { "port": 11007, "answers": "unaccepted" },
                      { "port": 11008, "answers": "silent" }, { "port": 11009, "answers": "echo-once" } ])"},
    // The table service takes the connection and never sends; the phone's
    // "USBLAN" key offers 11005 once the table has failed.
    {"SILENT_TABLE", "770c", "rndis_halvex",
     R"("table": "silent", "services": [ { "port": 11005, "answers": "echo" } ])"},
    {"LATE_TABLE", "770d", "rndis_halvex",
     R"("tableDelayMs": 1500, "services": [ { "port": 11006, "answers": "echo" } ])"},
};

std::string ModelText(const Model& m) {
  return std::string(R"({ "name": ")") + m.name + R"(", "vendorId": "f1a0", "product": "Lan Phone",
      "modes": [ { "mode": 3, "productId": ")" +
         m.productId + R"(", "interfaces": [
        { "number": 0, "class": "e0", "subclass": "01", "protocol": "03", "text": ")" +
         kNetworking + R"(", "driver": "network", "service": ")" + m.service +
         R"(", "classes": ["ndis"],
          "testCommands": [ { "opcode": "0043", "echo": true } ],
          "network": { )" +
         m.network + " } } ] } ] }";
}

std::string LanLab(const std::vector<Model>& models) {
  std::string text;
  for (const Model& m : models) text += (text.empty() ? "" : ",") + ModelText(m);
  return R"({ "controllers": [ { "ports": 6 } ], "models": [ )" + text + " ] }";
}

std::string LanLab() { return LanLab({std::begin(kModels), std::end(kModels)}); }

class LanInterfaceTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    std::ofstream(TestDirectory() + kCommandFile, std::ios::binary | std::ios::trunc)
        << "ECHO|0043|1|0|0|2000|\n";
    std::ofstream(TestDirectory() + kBootFile, std::ios::binary | std::ios::trunc)
        << "PING|0|0|1|PONG|1000|\n";
    std::ofstream(TestDirectory() + kQcFile, std::ios::binary | std::ios::trunc)
        << "Version|00|||1000|\nStatus|0C|||1000|\n";
    WriteSettings(Settings(""));
    LoadLab(LanLab());
    StartLibrary();
  }

  static std::string Settings(const std::string& more) {
    return std::string("[VENDOR]\nvid_f1a0=1\n[DELAY_TIMER]\n0=200\n1=200\n") +
           "[COMMAND_DB]\nTest_Command=" + kCommandFile + "\nBoot_Command=" + kBootFile +
           "\nQC_Command=" + kQcFile + "\n" + more;
  }

  // Plugs `model` into `port` and waits until the session has taken the
  // interface (its callback), then for `types` arrival messages.
  uint16_t Plug(const char* port, const char* model, size_t types) {
    const size_t callbacks = Callbacks(0, 0).size();
    EXPECT_EQ(plx_lab_plug(port, model, 3, nullptr), PLX_LAB_OK);
    const std::vector<NotifyRecord> records = Callbacks(callbacks + 1);
    EXPECT_GT(records.size(), callbacks);
    if (records.size() <= callbacks) return PLX_NO_DEVICE_ID;
    const uint16_t deviceId = records[callbacks].deviceId;
    if (types > 0) HostMessages(types);
    return deviceId;
  }

  std::vector<uint32_t> NetworkTypes(uint16_t deviceId) {
    DeviceRequest request = {};
    request.deviceId = deviceId;
    InterfaceTypeList list = {};
    EXPECT_EQ(Call(OP_GET_NETWORK_TYPES, &request, &list), PLX_RESULT_OK);
    return std::vector<uint32_t>(list.types, list.types + list.count);
  }

  std::string NetworkAddress(uint16_t deviceId) {
    DeviceRequest request = {};
    request.deviceId = deviceId;
    DeviceInfo info = {};
    uint32_t capacity = 4096;
    info.capacity = &capacity;
    EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
    return info.networkAddress;
  }

  static uint32_t Write(uint16_t deviceId, uint32_t type, const std::string& bytes) {
    std::string copy = bytes;
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = reinterpret_cast<uint8_t*>(copy.data());
    request.length = static_cast<uint32_t>(copy.size());
    request.timeoutMs = kLongTimeoutMs;
    request.interfaceType = type;
    uint32_t result[4] = {};
    return HVXPLX_OnCall(OP_WRITE_INTERFACE, &request, result);
  }

  static uint32_t Read(uint16_t deviceId, uint32_t type, std::string* bytes, uint32_t timeoutMs) {
    std::string buffer(256, '\0');
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = reinterpret_cast<uint8_t*>(buffer.data());
    request.length = static_cast<uint32_t>(buffer.size());
    request.timeoutMs = timeoutMs;
    request.interfaceType = type;
    uint32_t result[4] = {};
    const uint32_t code = HVXPLX_OnCall(OP_READ_INTERFACE, &request, result);
    if (code == PLX_RESULT_OK) bytes->assign(buffer.data(), request.length);
    return code;
  }

  // Reads until `size` bytes have come; TCP may hand them over in parts.
  static std::string ReadAll(uint16_t deviceId, uint32_t type, size_t size) {
    std::string all;
    while (all.size() < size) {
      std::string part;
      if (Read(deviceId, type, &part, kLongTimeoutMs) != PLX_RESULT_OK) break;
      all += part;
    }
    return all;
  }

  static uint32_t Run(uint16_t deviceId, uint32_t type, const char* name, const Bytes& data,
                      Bytes& reply, uint32_t capacity = 256) {
    CommandRequest request = {};
    request.deviceId = deviceId;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = type;
    request.timeoutMs = -1;
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data(), &length};
    const uint32_t result = HVXPLX_OnCall(OP_RUN_COMMAND, &request, &response);
    reply.resize(std::min<uint32_t>(length, capacity));
    return result;
  }

  // Waits until the log has `count` lines equal to `text`.
  bool LogShows(const std::string& text, size_t count = 1, uint32_t ms = kLateMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (log_.Matching(text).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static bool Eventually(const std::function<bool()>& condition, uint32_t ms = kLateMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static std::string HostAddressInLab(const char* port) {
    char host[32] = {};
    char device[32] = {};
    EXPECT_EQ(plx_lab_network_addresses(port, 0, host, device, sizeof host), PLX_LAB_OK);
    return host;
  }

  static std::string DeviceAddressInLab(const char* port) {
    char host[32] = {};
    char device[32] = {};
    EXPECT_EQ(plx_lab_network_addresses(port, 0, host, device, sizeof host), PLX_LAB_OK);
    return device;
  }
};

TEST_F(LanInterfaceTest, RndisPhoneOffersTheServicesOfItsTableAtTheDhcpServer) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  // In the order of the library's service table, whatever the phone's order.
  const std::vector<uint32_t> offered = {kTestCommandType, kBootType, kEchoType, kRefusedType,
                                         kSilentType};
  EXPECT_EQ(ArrivedTypes(id), offered);
  EXPECT_EQ(NetworkTypes(id), offered);
  const std::string device = DeviceAddressInLab("0.1");
  EXPECT_EQ(NetworkAddress(id), device);
  EXPECT_TRUE(log_.Contains("RNDIS service = (#11000#11002#11006#11007#11008)"));
}

TEST_F(LanInterfaceTest, HostWritesAndReadsATcpService) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  ASSERT_EQ(Write(id, kEchoType, "hello phone"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 11), "hello phone");
  // Nothing more comes: a time-out, and the connection stays for the next.
  std::string nothing;
  EXPECT_EQ(Read(id, kEchoType, &nothing, kShortTimeoutMs), kReadTimeout);
  ASSERT_EQ(Write(id, kEchoType, "again"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 5), "again");
  EXPECT_EQ(log_.Matching("SOCKET connected! port = (11006)").size(), 1u);
}

TEST_F(LanInterfaceTest, CommandsRunOverNetworkServices) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  const Bytes data = {7, 8, 9};
  Bytes reply;
  EXPECT_EQ(Run(id, kTestCommandType, "ECHO", data, reply), PLX_RESULT_OK);
  EXPECT_EQ(reply, data);
  EXPECT_EQ(Run(id, kBootType, "PING", {}, reply), PLX_RESULT_OK);
  // A raw type: the name goes out as it is and the echo comes back.
  EXPECT_EQ(Run(id, kEchoType, "RAW", {}, reply), PLX_RESULT_OK);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "RAW");
}

// A reply longer than its command's room leaves its tail in the stream;
// the next command's reply is its own all the same.
TEST_F(LanInterfaceTest, TailOfALongReplyIsNoPartOfTheNextCommandsReply) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  Bytes reply;
  ASSERT_EQ(Run(id, kEchoType, "FIRST", {}, reply, 2), PLX_RESULT_OK);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "FI");
  ASSERT_EQ(Run(id, kEchoType, "NEXT", {}, reply), PLX_RESULT_OK);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "NEXT");
}

// A command that waits on a silent service holds up no command on another
// service of the same phone: the services are separate connections.
TEST_F(LanInterfaceTest, CommandOnASilentServiceLeavesTheOtherServicesFree) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  std::atomic<bool> silentDone{false};
  auto silent = std::async(std::launch::async, [&] {
    Bytes reply;
    const uint32_t result = Run(id, kSilentType, "Status", {}, reply);
    silentDone = true;
    return result;
  });
  ASSERT_TRUE(LogShows("Getting response for command (Status)..."));
  Bytes reply;
  EXPECT_EQ(Run(id, kTestCommandType, "ECHO", {1, 2}, reply), PLX_RESULT_OK);
  EXPECT_EQ(reply, (Bytes{1, 2}));
  EXPECT_FALSE(silentDone) << "the test command waited for the silent one";
  EXPECT_NE(silent.get(), PLX_RESULT_OK);
}

TEST_F(LanInterfaceTest, QcCommandsRunOverTheDiagnosticService) {
  const uint16_t id = Plug("0.4", "QC", 1);
  Bytes reply;
  EXPECT_EQ(Run(id, kQcType, "Status", {}, reply), PLX_RESULT_OK);
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(Run(id, kQcType, "Version", {}, reply), PLX_RESULT_OK);
  EXPECT_FALSE(reply.empty());
}

TEST_F(LanInterfaceTest, RefusedServiceFailsTheTransferAndIsRetriedOnTheDelayTimer) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  EXPECT_EQ(Write(id, kRefusedType, "x"), kConnectFailed);
  // The retry of the delay timer meets the same refusal.
  EXPECT_TRUE(LogShows("SOCKET connection failed, port = (11007), error = (10061)", 2));
  // Other services are untouched by it.
  ASSERT_EQ(Write(id, kEchoType, "ok"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 2), "ok");
}

// However often the host meets the refusal, one retry waits on the delay
// timer: each refused transfer does not add a retry of its own, every one of
// which would go on for as long as the phone stays.
TEST_F(LanInterfaceTest, RefusedServiceHasOneRetryPendingHoweverOftenItIsAsked) {
  constexpr int kRefusals = 5;
  std::string settings = Settings("");
  settings.replace(settings.find("1=200"), 5, "1=1500");
  WriteSettings(settings);
  const uint16_t id = Plug("0.1", "FULL", 5);
  const std::string refused = "SOCKET connection failed, port = (11007), error = (10061)";
  for (int i = 0; i < kRefusals; ++i) EXPECT_EQ(Write(id, kRefusedType, "x"), kConnectFailed);
  ASSERT_TRUE(LogShows(refused, kRefusals + 1)) << "the retry";
  // Retries started together would all have come by now, well before the
  // next delay has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.Matching(refused).size(), kRefusals + 1u);
}

// A service whose connect goes unanswered holds up no one: its retry of the
// delay timer connects on the interface's worker, so a phone plugged while
// that connect waits is announced at once, not once it gives up.
TEST_F(LanInterfaceTest, HungServiceRetryingHoldsUpNoOtherPhonesArrival) {
  const uint16_t hung = Plug("0.1", "HUNG", 4);
  const std::string failed = "SOCKET connection failed, port = (11007), error = (10060)";
  std::string bytes;
  ASSERT_EQ(Read(hung, kHungType, &bytes, kShortTimeoutMs), kConnectFailed);
  ASSERT_EQ(log_.Matching(failed).size(), 1u);
  // The retry's timer has fired: its connect waits for the phone now.
  ASSERT_TRUE(LogShows("OnTimer, event = (1)"));
  const size_t callbacks = Callbacks(0, 0).size();
  ASSERT_EQ(plx_lab_plug("0.2", "MAKER", 3, nullptr), PLX_LAB_OK);
  ASSERT_GT(Callbacks(callbacks + 1, kLateMs).size(), callbacks);
  EXPECT_EQ(log_.Matching(failed).size(), 1u) << "the arrival waited for the retry's connect";
}

// A stop that finds a retry connecting waits for that connect to end, so
// that no thread of the library's runs on after the stop (and the library
// can be unloaded): the retry's failure comes before the stop's end.
TEST_F(LanInterfaceTest, StopWaitsForTheConnectOfARetry) {
  const uint16_t hung = Plug("0.1", "HUNG", 4);
  std::string bytes;
  ASSERT_EQ(Read(hung, kHungType, &bytes, kShortTimeoutMs), kConnectFailed);
  ASSERT_TRUE(LogShows("Connecting again, port = (11007), retry = (1)"));
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  // The host read's failure, then the retry's, then the stop's end.
  size_t failures = 0;
  bool stopped = false;
  for (const std::string& line : log_.Lines()) {
    if (LineText(line).starts_with("SOCKET connection failed, port = (11007)")) ++failures;
    if (LineText(line) == "CmdSupervisor cleaned up") {
      stopped = true;
      break;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(failures, 2u) << "the retry's connect outlived the stop";
}

// The first read of a table that never comes holds up no other phone's
// arrival either: it is read on the interface's worker.
TEST_F(LanInterfaceTest, SilentServiceTableHoldsUpNoOtherPhonesArrival) {
  WriteSettings(Settings("[USBLAN]\npid_770c.11005=1\n"));
  ASSERT_EQ(plx_lab_plug("0.1", "SILENT_TABLE", 3, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(LogShows("SOCKET connected! port = (8000)"));
  ASSERT_EQ(plx_lab_plug("0.2", "MAKER", 3, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(Eventually([&] {
    for (const NotifyRecord& record : Callbacks(0, 0)) {
      if (std::string(record.pidText) == "pid_7704") return true;
    }
    return false;
  }));
  // The silent table has not been given up on yet: its phone's fallback
  // service is still to come.
  for (const HostMessage& message : HostMessages(0, 0)) {
    EXPECT_NE(message.type, kSettingsType) << "the arrival waited for the table";
  }
  EXPECT_TRUE(Eventually([&] {
    HostMessages(0, 0);
    for (const HostMessage& message : HostMessages(0, 0)) {
      if (message.type == kSettingsType) return true;
    }
    return false;
  }));
}

// A host transfer's connect is bounded by the transfer's time-out: a short
// read of the hung service ends before a longer read of a silent service
// that began before it.
TEST_F(LanInterfaceTest, ConnectOfAHostReadEndsWithinTheReadsTimeOut) {
  const uint16_t id = Plug("0.1", "HUNG", 4);
  auto longer = std::async(std::launch::async, [id] {
    std::string bytes;
    return Read(id, kSilentType, &bytes, 2500);
  });
  ASSERT_TRUE(LogShows("SOCKET connected! port = (11008)"));
  auto shorter = std::async(std::launch::async, [id] {
    std::string bytes;
    return Read(id, kHungType, &bytes, kShortTimeoutMs);
  });
  ASSERT_EQ(shorter.wait_for(std::chrono::milliseconds(kRetriesMs)), std::future_status::ready);
  EXPECT_EQ(longer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the read of time-out " << kShortTimeoutMs << " connected for longer";
  EXPECT_EQ(shorter.get(), kConnectFailed);
  EXPECT_EQ(longer.get(), kReadTimeout);
}

// The delay timer retries a dead service a few times, each after twice the
// delay before, then gives up; the next host transfer starts the retries
// again. Each round is the transfer's connect and four retries, no more.
TEST_F(LanInterfaceTest, DeadServiceRetriesBackOffAndEndUntilTheNextTransfer) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  const std::string refused = "SOCKET connection failed, port = (11007), error = (10061)";
  const std::string gaveUp =
      "Service on port (11007) not reached after (4) retries: the next transfer tries again";
  for (size_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(Write(id, kRefusedType, "x"), kConnectFailed) << round;
    ASSERT_TRUE(LogShows(gaveUp, round, kRetriesMs)) << round;
    EXPECT_EQ(log_.Matching(refused).size(), 5 * round) << round;
  }
}

// A phone that closed its end of a service is connected again by the next
// transfer: the read that finds the close fails, the write after it goes
// out on a new connection.
TEST_F(LanInterfaceTest, ServiceThatThePhoneClosedIsConnectedAgainByTheNextTransfer) {
  const uint16_t id = Plug("0.1", "HUNG", 4);
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_EQ(Write(id, kClosingType, text), PLX_RESULT_OK) << text;
    EXPECT_EQ(ReadAll(id, kClosingType, text.size()), text);
    std::string bytes;
    EXPECT_EQ(Read(id, kClosingType, &bytes, kLongTimeoutMs), kReadFailed) << text;
  }
  EXPECT_EQ(log_.Matching("SOCKET connected! port = (11009)").size(), 3u);
}

// A phone whose table service is not up yet at its lease offers nothing at
// first; the restart timer reads the table again until it offers.
TEST_F(LanInterfaceTest, TableServiceThatStartsLateIsReadAgainOnTheRestartTimer) {
  const uint16_t id = Plug("0.1", "LATE_TABLE", 0);
  EXPECT_TRUE(LogShows("SOCKET connection failed, port = (8000), error = (10061)"));
  ASSERT_EQ(HostMessages(1, kRetriesMs).size(), 1u);
  EXPECT_EQ(ArrivedTypes(id), std::vector<uint32_t>{kEchoType});
  EXPECT_EQ(NetworkTypes(id), std::vector<uint32_t>{kEchoType});
  ASSERT_EQ(Write(id, kEchoType, "late"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 4), "late");
}

TEST_F(LanInterfaceTest, AdapterThatAppearsLateGetsItsServicesAnnouncedByTheRestart) {
  const uint16_t id = Plug("0.2", "LATE", 0);
  EXPECT_TRUE(log_.Contains("Failed to get host adaptor"));
  ASSERT_EQ(HostMessages(1, kLateMs).size(), 1u);
  EXPECT_EQ(ArrivedTypes(id), std::vector<uint32_t>{kEchoType});
  EXPECT_EQ(NetworkAddress(id), DeviceAddressInLab("0.2"));
  ASSERT_EQ(Write(id, kEchoType, "late"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 4), "late");
}

// An adapter listed before its lease has the address 0.0.0.0, and an RNDIS
// one the server 255.255.255.255: neither makes an address, for the phone
// (the server's, or the host's plus one) nor for the host. The interfaces
// wait for the lease and announce their services then.
TEST_F(LanInterfaceTest, AdapterWaitingForItsLeaseHasNoAddressUntilItComes) {
  WriteSettings(Settings("[USBLAN]\n11006=1\n"));
  const uint16_t rndis = Plug("0.1", "LEASE", 0);
  const uint16_t maker = Plug("0.2", "LEASE_MAKER", 0);
  EXPECT_TRUE(LogShows("Invalid IP, device = (255.255.255.255), host = (0.0.0.0)"));
  EXPECT_TRUE(LogShows("Invalid IP, device = (0.0.0.1), host = (0.0.0.0)"));
  ASSERT_EQ(HostMessages(2, kLateMs).size(), 2u);
  const std::pair<uint16_t, const char*> phones[] = {{rndis, "0.1"}, {maker, "0.2"}};
  for (const auto& [id, port] : phones) {
    EXPECT_EQ(ArrivedTypes(id), std::vector<uint32_t>{kEchoType}) << port;
    EXPECT_EQ(NetworkAddress(id), DeviceAddressInLab(port)) << port;
    ASSERT_EQ(Write(id, kEchoType, "leased"), PLX_RESULT_OK) << port;
    EXPECT_EQ(ReadAll(id, kEchoType, 6), "leased") << port;
  }
}

// What the phone's table says, and what the library makes of it.
struct TableCase {
  const char* name;
  const char* network;
  std::vector<uint32_t> types;
  const char* line;  // a log line it leaves; none when null
};

class ServiceTableTest : public LanInterfaceTest, public ::testing::WithParamInterface<TableCase> {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    // The phone's own "USBLAN" key: what a failed table falls back to.
    WriteSettings(Settings("[USBLAN]\npid_7709.11005=1\n"));
    LoadLab(LanLab({{"TABLE", "7709", "rndis_halvex", GetParam().network}}));
    StartLibrary();
  }
};

TEST_P(ServiceTableTest, OffersWhatTheTableNames) {
  const uint16_t id = Plug("0.1", "TABLE", GetParam().types.size());
  EXPECT_EQ(NetworkTypes(id), GetParam().types);
  // The table is read beside the announcement of the interface.
  if (GetParam().line != nullptr) {
    EXPECT_TRUE(LogShows(GetParam().line));
  }
}

const TableCase kTableCases[] = {
    {"TwoServices", R"("tableText": "#11000#11008")", {kTestCommandType, kSilentType}, nullptr},
    // Ports not in the table, a "#" without digits and a number too big for
    // a port name nothing.
    {"StrangeEntries",
     R"("tableText": "#11000#99999#12345#abc#1100011006#")",
     {kTestCommandType},
     nullptr},
    {"LengthWordInTwoPieces", R"("table": "split", "tableText": "#11006")", {kEchoType}, nullptr},
    {"ShortLengthWord", R"("table": "short")", {kSettingsType}, nullptr},
    {"ClosedAtOnce", R"("table": "close")", {kSettingsType}, nullptr},
    {"NoTableService",
     R"("table": "none")",
     {kSettingsType},
     "SOCKET connection failed, port = (8000), error = (10061)"},
    {"SilentTable", R"("table": "silent")", {kSettingsType}, nullptr},
    // The length word is the phone's: 4 GiB is not asked for.
    {"HugeLength",
     R"("tableText": "#11006", "announcedLength": 4294967295)",
     {kEchoType},
     "RNDIS service table size (4294967295) is over 4096 bytes, reading 4096"},
    {"LongerThanSent", R"("tableText": "#11006", "announcedLength": 40)", {kEchoType}, nullptr},
    {"EmptyTable", R"("tableText": "")", {}, "RNDIS service table size = (0)"},
};

INSTANTIATE_TEST_SUITE_P(Tables, ServiceTableTest, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanInterfaceTest, MakersDriverPutsThePhoneAboveTheHostAndTakesTheSettings) {
  WriteSettings(Settings("[USBLAN]\n11006=1\n"));
  const uint16_t id = Plug("0.1", "MAKER", 1);
  EXPECT_EQ(NetworkTypes(id), std::vector<uint32_t>{kEchoType});
  EXPECT_EQ(NetworkAddress(id), DeviceAddressInLab("0.1"));
  EXPECT_FALSE(log_.Contains("SOCKET connected! port = (8000)"));
  // Last octet 255: the phone sits at .0 of the same block.
  const uint16_t edge = Plug("0.2", "MAKER_EDGE", 2);
  const std::string address = NetworkAddress(edge);
  EXPECT_EQ(address, DeviceAddressInLab("0.2"));
  EXPECT_EQ(address.substr(address.rfind('.')), ".0");
  ASSERT_EQ(Write(edge, kEchoType, "edge"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(edge, kEchoType, 4), "edge");
}

TEST_F(LanInterfaceTest, MakersDriverWithoutSettingsOffersNothing) {
  const uint16_t id = Plug("0.1", "MAKER", 0);
  EXPECT_TRUE(NetworkTypes(id).empty());
  EXPECT_EQ(NetworkAddress(id), DeviceAddressInLab("0.1"));
}

TEST_F(LanInterfaceTest, AdaptersWithoutUsableAddressesKeepRetrying) {
  const uint16_t noDhcp = Plug("0.1", "NO_DHCP", 0);
  const uint16_t foreign = Plug("0.2", "FOREIGN", 0);
  EXPECT_TRUE(LogShows("BLAN type = (usbser)", 2));
  EXPECT_TRUE(LogShows("Invalid IP, device = (), host = (" + HostAddressInLab("0.1") + ")", 2));
  EXPECT_TRUE(NetworkTypes(noDhcp).empty());
  EXPECT_TRUE(NetworkTypes(foreign).empty());
  EXPECT_EQ(NetworkAddress(noDhcp), "");
}

TEST_F(LanInterfaceTest, PhonePulledDuringAReadEndsTheRead) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  uint32_t result = 0;
  std::thread reader([&] {
    std::string bytes;
    result = Read(id, kSilentType, &bytes, kLongTimeoutMs);
  });
  EXPECT_TRUE(LogShows("SOCKET connected! port = (11008)"));
  ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
  reader.join();
  EXPECT_EQ(result, kReadFailed);
  std::string bytes;
  EXPECT_EQ(Read(id, kSilentType, &bytes, kShortTimeoutMs), PLX_RESULT_NO_DEVICE);
}

// The library stopped while a host thread waits on a silent service: the
// stop ends the read with a failure, and after a new start the phone's
// services answer again.
TEST_F(LanInterfaceTest, StopDuringAReadOfASilentService) {
  const uint16_t id = Plug("0.1", "FULL", 5);
  auto read = std::async(std::launch::async, [id] {
    std::string bytes;
    return Read(id, kSilentType, &bytes, 1500);
  });
  EXPECT_TRUE(LogShows("SOCKET connected! port = (11008)"));
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(read.get(), kReadFailed);

  StartLibrary();
  ASSERT_EQ(HostMessages(10).size(), 10u);
  ASSERT_EQ(Write(id, kEchoType, "again"), PLX_RESULT_OK);
  EXPECT_EQ(ReadAll(id, kEchoType, 5), "again");
}

// Each thread works its own service of its own phone; every reply is its own.
TEST_F(LanInterfaceTest, HostThreadsOnSeveralPhonesAndServicesKeepTheirBytes) {
  const uint16_t first = Plug("0.1", "FULL", 5);
  const uint16_t second = Plug("0.3", "FULL", 10);
  constexpr int kRounds = 20;
  struct Work {
    uint16_t deviceId;
    bool command;  // a test command on type 2, else echo bytes on type 3
  };
  const Work work[] = {{first, true}, {first, false}, {second, true}, {second, false}};
  std::vector<int> wrong(std::size(work), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(work); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "t" + std::to_string(t) + "r" + std::to_string(i);
        if (work[t].command) {
          const Bytes data(text.begin(), text.end());
          Bytes reply;
          if (Run(work[t].deviceId, kTestCommandType, "ECHO", data, reply) != 0 || reply != data)
            ++wrong[t];
        } else if (Write(work[t].deviceId, kEchoType, text) != 0 ||
                   ReadAll(work[t].deviceId, kEchoType, text.size()) != text) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < std::size(work); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The example network phone: a late adapter beside a modem, whose services
// come through the restart while the modem is announced at once.
TEST_F(LabTest, ExampleNetworkPhoneAnnouncesItsServicesBesideItsModem) {
  WriteSettings("[VENDOR]\nvid_f1a0=1\n[DELAY_TIMER]\n0=200\n[USB_INTERFACE]\nHalvex Modem=9\n");
  LoadLab(ReadExample("network_phone.json"));
  StartLibrary();
  ASSERT_EQ(HostMessages(4, kLateMs).size(), 4u);
  std::vector<uint32_t> types = ArrivedTypes(0);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{kTestCommandType, kEchoType, 9, kBootType}));
  std::string copy = "example";
  InterfaceIORequest write = {};
  write.data = reinterpret_cast<uint8_t*>(copy.data());
  write.length = static_cast<uint32_t>(copy.size());
  write.timeoutMs = kLongTimeoutMs;
  write.interfaceType = kEchoType;
  ASSERT_EQ(Call(OP_WRITE_INTERFACE, &write), PLX_RESULT_OK);
  char buffer[16] = {};
  InterfaceIORequest read = {};
  read.data = reinterpret_cast<uint8_t*>(buffer);
  read.length = sizeof buffer;
  read.timeoutMs = kLongTimeoutMs;
  read.interfaceType = kEchoType;
  ASSERT_EQ(Call(OP_READ_INTERFACE, &read), PLX_RESULT_OK);
  EXPECT_EQ(std::string(buffer, read.length), copy.substr(0, read.length));
}

}  // namespace
}  // namespace plx::test
