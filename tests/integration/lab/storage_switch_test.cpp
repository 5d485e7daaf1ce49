// Phones that arrive as a disk, a still-image or a media device: switched out
// of that mode through the switch driver, the local switching service, the
// vendor SCSI command or the imaging driver, all through HVXPLX_OnCall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "service_port_lock.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr uint32_t kDiskType = 18;
constexpr uint32_t kDiagType = 21;
constexpr uint32_t kModemType = 3;
constexpr uint32_t kNotAvailable = 3;
constexpr uint32_t kNoCompletion = 7;
constexpr char kPort[] = "0.1";

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n"
    "pid_6401=21\npid_6403=3\npid_6411=21\npid_6421=21\npid_6441=21\npid_6443=3\n"
    "pid_6451=21\npid_6461=21\n";

// A storage mode (2) and two data modes: 1 with a diagnostic port, 3 with a
// modem. `storage` is the storage mode's interface; `deviceFunction` binds a
// driver to the whole device in that mode. A phone that `leaves` does so
// before the status phase of the switch request it obeys.
std::string StorageModel(const char* name, const char* pidPrefix, const std::string& storage,
                         const std::string& deviceFunction = "", bool leaves = false) {
  const std::string pid = pidPrefix;
  return R"({ "name": ")" + std::string(name) +
         R"(", "vendorId": "f1a0", "manufacturer": "Halvex", "product": "Storage Phone",
      "serial": ")" +
         name + R"(1", "leaveDelayMs": 20, "switchDelayMs": 50, "leavesBeforeStatus": )" +
         (leaves ? "true" : "false") + R"(, "modes": [
      { "mode": 2, "productId": ")" +
         pid + "2\", " + deviceFunction + R"("interfaces": [ )" + storage + R"( ] },
      { "mode": 1, "productId": ")" +
         pid + R"(1", "interfaces": [
        { "number": 0, "class": "ff", "text": "Diag", "driver": "diag", "classes": ["comport"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] },
      { "mode": 3, "productId": ")" +
         pid + R"(3", "interfaces": [
        { "number": 0, "class": "02", "text": "Modem", "driver": "serial", "classes": ["modem"],
          "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] } ] })";
}

constexpr char kDisk[] = R"({ "number": 0, "class": "08", "subclass": "06", "protocol": "50",
    "text": "Storage", "driver": "disk", "classes": ["disk"],
    "endpoints": [ { "address": "85" }, { "address": "06" } ] })";
constexpr char kImage[] = R"({ "number": 0, "class": "06", "subclass": "01", "protocol": "01",
    "text": "Camera", "driver": "image", "classes": ["image"],
    "endpoints": [ { "address": "85" }, { "address": "06" } ] })";
constexpr char kMedia[] = R"({ "number": 0, "class": "06", "text": "Media", "driver": "generic",
    "classes": ["wpd"], "endpoints": [ { "address": "85" }, { "address": "06" } ] })";
constexpr char kSwitchFunction[] =
    R"("deviceFunction": { "driver": "switch", "service": "hvxswitch", "classes": ["switch"] }, )";

std::string Models() {
  return StorageModel("D", "640", kDisk) + ",\n" +
         StorageModel("DS", "641", kDisk, kSwitchFunction) + ",\n" +
         StorageModel("I", "642", kImage) + ",\n" + StorageModel("W", "643", kMedia) + ",\n" +
         StorageModel("DL", "644", kDisk, "", true) + ",\n" +
         StorageModel("DSL", "645", kDisk, kSwitchFunction, true) + ",\n" +
         StorageModel("IL", "646", kImage, "", true);
}

constexpr int kNoService = -1;

struct RouteCase {
  const char* name;
  const char* model;
  uint32_t windowsMajor;
  int service;  // PLX_LAB_SERVICE_*, or kNoService: nothing listens
  uint32_t serviceStatus;
  uint32_t mode;
  uint32_t result;
  const char* pidAfter;  // the phone's PID once it is back (or still there)
  uint32_t serviceRequests;
  std::vector<std::string> lines;   // each in the log
  std::vector<std::string> absent;  // none in the log
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

const std::string kSent = "SwitchUsingService - send data succeed(300 bytes sent)";
const std::string kServiceFailed = "Failed to SWITCH using service.";
const std::string kTryScsi = "Try to SWITCH using SCSI.";
const std::string kScsiOk = "SCSI pass-thru switch, error = (0)";
// The storage port returns none of the record for a switch the phone took.
const std::string kNoStatus = "SCSI pass-thru reply without a status (0 bytes)";
// The phone left before the status phase: the request ends with its removal.
const std::string kLeftBeforeStatus = " request ended with error (1167)";
const std::string kAnyService = "SwitchUsingService";

const RouteCase kRoutes[] = {
    {"SwitchDriverFirst",
     "DS",
     6,
     PLX_LAB_SERVICE_SWITCH,
     0,
     1,
     0,
     "pid_6411",
     0,
     {"HVXSWITCH, error = (0)"},
     {kTryScsi, kSent}},
    {"ServiceOnVista",
     "D",
     6,
     PLX_LAB_SERVICE_SWITCH,
     0,
     3,
     0,
     "pid_6403",
     1,
     {kSent, "SwitchUsingService - receive data succeed(300 bytes received)"},
     {kServiceFailed, kTryScsi}},
    {"ScsiBeforeVista",
     "D",
     5,
     PLX_LAB_SERVICE_SWITCH,
     0,
     3,
     0,
     "pid_6403",
     0,
     {kTryScsi, kNoStatus, kScsiOk},
     {kSent}},
    // The phone's firmware takes 0 for mode 1: mode 1 goes out as 0 and
    // brings the phone back in mode 1.
    {"ScsiModeOneGoesOutAsZero", "D", 5, kNoService, 0, 1, 0, "pid_6401", 0, {kScsiOk}, {}},
    {"ServiceFailingStatusFallsBackToScsi",
     "D",
     6,
     PLX_LAB_SERVICE_STATUS,
     4,
     3,
     0,
     "pid_6403",
     1,
     {"SwitchUsingService - service MSD switch failed(4)", kServiceFailed, kTryScsi, kScsiOk},
     {}},
    {"ServiceAbsentFallsBackToScsi",
     "D",
     6,
     kNoService,
     0,
     3,
     0,
     "pid_6403",
     0,
     {"SwitchUsingService - Connect server error (10061)", kServiceFailed, kScsiOk},
     {kSent}},
    {"ServiceClosingFallsBackToScsi",
     "D",
     6,
     PLX_LAB_SERVICE_CLOSE,
     0,
     3,
     0,
     "pid_6403",
     1,
     {"SwitchUsingService - Service close the socket.", kServiceFailed, kScsiOk},
     {}},
    // A service that never answers is given up after the bound.
    {"SilentServiceFallsBackToScsi",
     "D",
     6,
     PLX_LAB_SERVICE_SILENT,
     0,
     3,
     0,
     "pid_6403",
     1,
     {"SwitchUsingService - receive data failed(10060)", kServiceFailed, kScsiOk},
     {}},
    // The firmware refuses a mode it lacks: the SCSI status says so.
    {"ScsiModeThePhoneLacksFails",
     "D",
     5,
     kNoService,
     0,
     9,
     kNoCompletion,
     "pid_6402",
     0,
     {"SCSI pass-thru refused, SCSI status = (2)", "SCSI pass-thru switch, error = (7)"},
     {}},
    {"ImagingDriver",
     "I",
     6,
     PLX_LAB_SERVICE_SWITCH,
     0,
     1,
     0,
     "pid_6421",
     0,
     {"Imaging switch, error = (0)"},
     {kAnyService, kTryScsi}},
    {"ImagingModeThePhoneLacksFails",
     "I",
     6,
     kNoService,
     0,
     9,
     kNoCompletion,
     "pid_6422",
     0,
     {"Imaging switch, error = (7)"},
     {}},
    // Phones that leave before the status phase have switched all the same.
    {"SwitchDriverRequestEndedByTheSwitch",
     "DSL",
     6,
     PLX_LAB_SERVICE_SWITCH,
     0,
     1,
     0,
     "pid_6451",
     0,
     {"HVXSWITCH" + kLeftBeforeStatus, "HVXSWITCH, error = (0)"},
     {kTryScsi, kSent}},
    {"ScsiRequestEndedByTheSwitch",
     "DL",
     5,
     kNoService,
     0,
     3,
     0,
     "pid_6443",
     0,
     {"SCSI pass-thru" + kLeftBeforeStatus, kScsiOk},
     {}},
    {"ImagingRequestEndedByTheSwitch",
     "IL",
     6,
     kNoService,
     0,
     1,
     0,
     "pid_6461",
     0,
     {"Imaging" + kLeftBeforeStatus, "Imaging switch, error = (0)"},
     {}},
    {"PortableDeviceHasNoSwitch",
     "W",
     6,
     PLX_LAB_SERVICE_SWITCH,
     0,
     1,
     kNotAvailable,
     "pid_6432",
     0,
     {},
     {kAnyService, kTryScsi, "Imaging switch, error = (0)"}},
};

class StorageTest : public LabTest {
 protected:
  void SetUp() override {
    portLock_ = std::make_unique<ServicePortLock>();
    LabTest::SetUp();
    WriteSettings(kSettings);
  }
  void TearDown() override {
    plx_lab_stop_switching_service();
    LabTest::TearDown();
    portLock_.reset();
  }

  // Starts the service as the case asks; for kNoService, proves that no
  // other program listens on its port by taking it and letting it go.
  // The lock makes this suite's processes take turns on the port; a port
  // still taken is another program's (or a socket of the last test's going).
  void StartService(int behaviour, uint32_t status) {
    const int as = behaviour == kNoService ? PLX_LAB_SERVICE_SWITCH : behaviour;
    int started = plx_lab_start_switching_service(as, status);
    for (int i = 0; i < 100 && started == PLX_LAB_E_PORT_IN_USE; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started = plx_lab_start_switching_service(as, status);
    }
    if (started == PLX_LAB_E_PORT_IN_USE) {
      GTEST_SKIP() << "127.0.0.1 port 12000 is taken by another program: the switching service "
                      "cannot be started or shown absent";
    }
    ASSERT_EQ(started, PLX_LAB_OK);
    if (behaviour == kNoService) {
      ASSERT_EQ(plx_lab_stop_switching_service(), PLX_LAB_OK);
    }
  }

  // The PID of the phone with `id` once it reads `pid`; the last read else.
  std::string PidOnceItIs(uint16_t id, const std::string& pid) {
    std::string last;
    for (int i = 0; i < 500 && last != pid; ++i) {
      DeviceRequest request = {id};
      DeviceStrings strings = {};
      if (Call(OP_GET_DEVICE_STRINGS, &request, &strings) == PLX_RESULT_OK) last = strings.pidText;
      if (last != pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  std::unique_ptr<ServicePortLock> portLock_;  // held from SetUp to TearDown

  bool WaitForLine(const std::string& text, size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (log_.Matching(text).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class StorageRouteTest : public StorageTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StorageRouteTest, PhoneComesBackInTheModeByItsRoute) {
  const RouteCase& c = GetParam();
  LoadLab(TwoModeLab(Models()));
  ASSERT_EQ(plx_lab_set_windows_version(c.windowsMajor, 1), PLX_LAB_OK);
  StartService(c.service, c.serviceStatus);
  if (IsSkipped()) return;
  StartLibrary();
  ASSERT_EQ(plx_lab_plug(kPort, c.model, 2, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(1).size(), 1u);

  log_.Mark();
  SwitchRequest request = {0, {}, c.mode};
  EXPECT_EQ(Call(OP_SWITCH, &request), c.result);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  // Back under the same device ID, or still there unswitched.
  EXPECT_EQ(PidOnceItIs(0, c.pidAfter), c.pidAfter);
  uint32_t requests = 0;
  ASSERT_EQ(plx_lab_switching_service_requests(&requests), PLX_LAB_OK);
  EXPECT_EQ(requests, c.serviceRequests);
  for (const std::string& line : c.lines) EXPECT_TRUE(log_.Contains(line)) << line;
  for (const std::string& part : c.absent) {
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find(part), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, StorageRouteTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// The type of each storage and media interface comes from its class; that
// of class {F12D3CF8-...} from the settings' key for the phone's PID (none
// configured: 0, which announces nothing).
TEST_F(LabTest, StorageAndMediaInterfacesTakeTheirTypeFromTheirClass) {
  auto interface = [](int number, const char* guid) {
    return R"({ "number": )" + std::to_string(number) + R"(, "class": "08", "driver": "generic",
        "classes": [")" +
           guid + R"("], "endpoints": [ { "address": "8)" + std::to_string(number + 1) +
           R"(" } ] })";
  };
  const std::string interfaces = interface(0, "disk") + "," +
                                 interface(1, "{F33FDC04-D1AC-4E8E-9A30-19BBD4B108AE}") + "," +
                                 interface(2, "wpd") + "," + interface(3, "image") + "," +
                                 interface(4, "{FF242124-3A9C-472B-9242-DD72B57F1594}") + "," +
                                 interface(5, "{F12D3CF8-B11D-457E-8641-BE2AF2D6D204}");
  auto model = [&](const char* name, const char* pid) {
    return R"({ "name": ")" + std::string(name) + R"(", "vendorId": "f1a0", "modes": [
        { "mode": 2, "productId": ")" +
           pid + R"(", "interfaces": [ )" + interfaces + " ] } ] }";
  };
  WriteSettings("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6451=26\n");
  LoadLab(
      R"({ "models": [ )" + model("SET", "6451") + "," + model("UNSET", "6452") +
      R"( ], "plugged": [ { "port": "0.1", "model": "SET" }, { "port": "0.2", "model": "UNSET" } ] })");
  StartLibrary();
  ASSERT_EQ(HostMessages(11).size(), 11u);
  const std::vector<uint32_t> classTypes = {kDiskType, 19, 29, 20, 25};
  std::vector<uint32_t> configured = classTypes;
  configured.push_back(26);
  auto sorted = [](std::vector<uint32_t> types) {
    std::sort(types.begin(), types.end());
    return types;
  };
  EXPECT_EQ(sorted(ArrivedTypes(0)), sorted(configured));
  EXPECT_EQ(sorted(ArrivedTypes(1)), sorted(classTypes));
  // The unconfigured interface announces nothing: its line shows it was taken.
  for (int i = 0; i < 300 && log_.Matching("m_eINTF = (0)").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_.Matching("m_eINTF = (0)").size(), 1u);
}

// No data moves over a disk: the host's read and write are refused with 3,
// and the length says that nothing moved.
TEST_F(StorageTest, ReadAndWriteOnTheDiskAreRefused) {
  LoadLab(TwoModeLab(Models()));
  StartLibrary();
  ASSERT_EQ(plx_lab_plug(kPort, "D", 2, nullptr), PLX_LAB_OK);
  const std::vector<HostMessage> arrived = HostMessages(1);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].type, kDiskType);
  for (const int32_t opcode : {OP_WRITE_INTERFACE, OP_READ_INTERFACE}) {
    uint8_t bytes[8] = {'A', 'T', '\r'};
    InterfaceIORequest io = {0, {}, bytes, sizeof bytes, 500, kDiskType};
    EXPECT_EQ(Call(opcode, &io), kNotAvailable) << opcode;
    EXPECT_EQ(io.length, 0u) << opcode;
  }
  // The command path cannot open it either.
  CommandRequest command = {};
  command.deviceId = 0;
  command.interfaceType = kDiskType;
  CommandResponse response = {};
  EXPECT_NE(Call(OP_RUN_COMMAND, &command, &response), PLX_RESULT_OK);
}

// A phone with nothing but a disk still ends with its removal: its session
// is reaped and the port's ID answers the next phone plugged there.
TEST_F(StorageTest, StorageOnlyPhonePulledIsReapedAndItsIdServesTheNext) {
  LoadLab(TwoModeLab(Models()));
  StartLibrary();
  ASSERT_EQ(plx_lab_plug(kPort, "D", 2, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(1).size(), 1u);
  ASSERT_EQ(plx_lab_unplug(kPort), PLX_LAB_OK);
  ASSERT_TRUE(WaitForLine("Session deleted"));
  const std::vector<HostMessage> messages = HostMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].message, removal_);
  EXPECT_EQ(messages[1].type, kDiskType);
  DeviceRequest request = {0};
  DeviceStrings strings = {};
  EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_NO_DEVICE);

  ASSERT_EQ(plx_lab_plug(kPort, "P1", 2, nullptr), PLX_LAB_OK);
  ASSERT_EQ(HostMessages(4).size(), 4u);
  EXPECT_EQ(PidOnceItIs(0, "pid_61fe"), "pid_61fe");
}

// One phone is switched through a service that never answers, which holds
// its session for the service's whole bound; the other phones' calls, from
// other host threads, go on meanwhile.
TEST_F(StorageTest, SwitchOnOnePhoneLeavesTheOthersFree) {
  LoadLab(TwoModeLab(Models()));
  StartService(PLX_LAB_SERVICE_SILENT, 0);
  if (IsSkipped()) return;
  StartLibrary();
  ASSERT_EQ(plx_lab_plug(kPort, "D", 2, nullptr), PLX_LAB_OK);  // device 0
  ASSERT_EQ(HostMessages(1).size(), 1u);
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, nullptr), PLX_LAB_OK);  // device 1
  ASSERT_EQ(plx_lab_plug("0.4", "P1", 2, nullptr), PLX_LAB_OK);  // device 2
  ASSERT_EQ(HostMessages(5).size(), 5u);

  std::atomic<bool> switchDone{false};
  std::thread switcher([&] {
    SwitchRequest request = {0, {}, 3};
    Call(OP_SWITCH, &request);
    switchDone = true;
  });
  // The switch is on the service's connection before the others start.
  uint32_t requests = 0;
  for (int i = 0; i < 500 && requests == 0; ++i) {
    plx_lab_switching_service_requests(&requests);
    if (requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(requests, 1u);

  std::atomic<int> failures{0};
  std::atomic<bool> doneBeforeSwitch{true};
  std::vector<std::thread> users;
  for (uint16_t id : {uint16_t{1}, uint16_t{2}}) {
    users.emplace_back([&, id] {
      for (int round = 0; round < 5; ++round) {
        uint8_t line[] = {'A', 'T', '\r'};
        InterfaceIORequest write = {id, {}, line, sizeof line, 500, kModemType};
        DeviceRequest device = {id};
        DeviceInfo info = {};
        uint32_t capacity = 0xFFFF;
        info.capacity = &capacity;
        if (Call(OP_WRITE_INTERFACE, &write) != PLX_RESULT_OK) ++failures;
        if (Call(OP_GET_DEVICE_INFO, &device, &info) != PLX_RESULT_OK) ++failures;
      }
      if (switchDone) doneBeforeSwitch = false;
    });
  }
  for (std::thread& user : users) user.join();
  switcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(doneBeforeSwitch) << "a call on another phone waited for the switch";
  EXPECT_EQ(PidOnceItIs(0, "pid_6403"), "pid_6403");  // the SCSI fallback switched it
}

}  // namespace
}  // namespace plx::test
