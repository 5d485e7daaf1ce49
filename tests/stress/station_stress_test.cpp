// A busy flashing station on the lab: phones of mixed kinds plugged, switched,
// broken and pulled at random on a hub tree while eight host threads call
// every operation with good and bad records, and the library is started and
// stopped under them. Each start ends either with a stop in the middle of the
// traffic or with a drain (every phone pulled) after which the invariants of
// the host ledger and of the session registry are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "host_ledger.h"
#include "library_fixture.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"
#include "service_port_lock.h"
#include "station_lab.h"
#include "stress_profile.h"

namespace plx::stress {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What a thread is doing, for the watchdog.
struct Activity {
  std::atomic<int64_t> sinceMs{0};
  std::atomic<const char*> what{""};
  std::atomic<int> deviceId{0};
};

class Busy {
 public:
  Busy(Activity& activity, const char* what, int deviceId = -1) : activity_(activity) {
    activity_.what = what;
    activity_.deviceId = deviceId;
    activity_.sinceMs = NowMs();
  }
  ~Busy() { activity_.sinceMs = 0; }

 private:
  Activity& activity_;
};

// Fails the run with the seed when anything stalls or the run overstays,
// instead of leaving CI to hang.
class Watchdog {
 public:
  Watchdog(const StressProfile& profile, std::vector<Activity>& activities)
      : profile_(profile),
        activities_(activities),
        warned_(activities.size(), 0),
        thread_([this] { Watch(); }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    const int64_t begun = NowMs();
    while (!done_) {
      SleepMs(100);
      const int64_t now = NowMs();
      for (size_t i = 0; i < activities_.size(); ++i) {
        const int64_t since = activities_[i].sinceMs;
        // Half way, a line that lets whoever watches the run take the
        // threads' stacks while they are still stuck.
        if (since != 0 && since != warned_[i] && now - since > profile_.stallLimitMs / 2) {
          warned_[i] = since;
          std::fprintf(stderr, "station stress: thread %zu in %s for %lld ms\n", i,
                       activities_[i].what.load(), static_cast<long long>(now - since));
          std::fflush(stderr);
        }
        if (since != 0 && now - since > profile_.stallLimitMs) {
          Hang("thread " + std::to_string(i) + " stuck for " + std::to_string(now - since) +
               " ms in " + activities_[i].what.load() + " (ID or phone " +
               std::to_string(activities_[i].deviceId.load()) + ")");
        }
      }
      if (now - begun > profile_.runLimitMs) Hang("the run overstayed its limit");
    }
  }
  [[noreturn]] void Hang(const std::string& what) {
    std::fprintf(stderr, "[  FAILED  ] station stress hung: %s; %s\n", what.c_str(),
                 profile_.Describe().c_str());
    std::fflush(stdout);  // the run's first line names the library's log
    std::fflush(stderr);
    std::_Exit(1);
  }

  const StressProfile& profile_;
  std::vector<Activity>& activities_;
  std::vector<int64_t> warned_;  // the start of the stall last warned of, per thread
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Which phone is on which port, as the station's operator knows it. A phone
// pulled by the lab's own fault still counts as plugged until the operator
// finds its port empty.
class Bench {
 public:
  explicit Bench(const StationLab& lab)
      : lab_(lab), portPhone_(lab.Ports().size(), -1), phonePort_(lab.Phones().size(), -1) {}

  std::string Describe(int phone) const {
    std::lock_guard<std::mutex> hold(lock_);
    const Phone& p = lab_.Phones()[phone];
    const int port = phonePort_[phone];
    return "phone " + std::to_string(phone) + " (" + StationLab::KindName(p.kind) + ", " +
           (port < 0 ? std::string("pulled") : "on " + lab_.Ports()[port]) + ")";
  }
  std::string PortOf(int phone) const {
    std::lock_guard<std::mutex> hold(lock_);
    return phone < 0 || phonePort_[phone] < 0 ? "" : lab_.Ports()[phonePort_[phone]];
  }
  bool Plugged(int phone) const { return !PortOf(phone).empty(); }

  void PlugRandom(std::mt19937_64& rng) {
    const int phone = static_cast<int>(rng() % phonePort_.size());
    const int port = static_cast<int>(rng() % portPhone_.size());
    if (phonePort_[phone] >= 0 || portPhone_[port] >= 0) return;
    const std::string& path = lab_.Ports()[port];
    if (rng() % 5 != 0) plx_lab_clear_faults(path.c_str());  // some faults stay on the port
    const std::vector<int>& modes = lab_.Phones()[phone].modes;
    const int mode = modes[rng() % modes.size()];
    if (plx_lab_plug(path.c_str(), ("K" + std::to_string(phone)).c_str(), mode, nullptr) ==
        PLX_LAB_OK) {
      Set(phone, port);
    }
  }
  // The port of a random plugged phone and its phone, or an empty port.
  std::pair<std::string, int> RandomPlugged(std::mt19937_64& rng) const {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t start = rng() % portPhone_.size();
    for (size_t i = 0; i < portPhone_.size(); ++i) {
      const size_t port = (start + i) % portPhone_.size();
      if (portPhone_[port] >= 0) return {lab_.Ports()[port], portPhone_[port]};
    }
    return {"", -1};
  }
  void Pull(const std::string& port, int phone) {
    const int result = plx_lab_unplug(port.c_str());
    if (result == PLX_LAB_OK || result == PLX_LAB_E_PORT_EMPTY) Set(phone, -1);
  }
  void PullAll() {
    for (;;) {
      const auto [port, phone] = RandomPlugged(rng_);
      if (phone < 0) return;
      Pull(port, phone);
    }
  }
  int PluggedCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(
        std::count_if(phonePort_.begin(), phonePort_.end(), [](int port) { return port >= 0; }));
  }

 private:
  void Set(int phone, int port) {
    std::lock_guard<std::mutex> hold(lock_);
    if (phonePort_[phone] >= 0) portPhone_[phonePort_[phone]] = -1;
    phonePort_[phone] = port;
    if (port >= 0) portPhone_[port] = phone;
  }

  const StationLab& lab_;
  mutable std::mutex lock_;
  std::vector<int> portPhone_;
  std::vector<int> phonePort_;
  mutable std::mt19937_64 rng_{1};  // PullAll's order does not matter
};

constexpr uint32_t kTypes[] = {21, 3, 1000, 21, 3, 1000, 0, 2, 23, 28, 777};
constexpr uint16_t kFarIds[] = {1000, 1001, 4096, 0xFFFE, 0xFFFF};
constexpr int32_t kBadOpcodes[] = {2, 0x10000002, 0x10000008, -1, 0x7FFFFFFF};
constexpr int32_t kDeviceOpcodes[] = {OP_SWITCH,          OP_GET_DEVICE_STRINGS, OP_RUN_COMMAND,
                                      OP_GET_DEVICE_INFO, OP_GET_NETWORK_TYPES,  OP_WRITE_INTERFACE,
                                      OP_READ_INTERFACE};
constexpr const char* kCommands[] = {"FLASH", "VERSION", "NO_SUCH_COMMAND", ""};
constexpr uint32_t kDiagType = 21;  // "Stress Diag" in the station's settings
constexpr int kMarkStart = 1;
constexpr int kMarkStop = 2;
constexpr int kMarkSync = 3;

class StationStressTest : public test::LibraryTest {
 protected:
  StationStressTest()
      : profile_(StressProfile::Load()),
        lab_(profile_.phones),
        bench_(lab_),
        ledger_([this](int phone) { return bench_.Describe(phone); },
                [this](int phone) { return bench_.Plugged(phone); }),
        activities_(profile_.hostThreads + 2) {}

  void SetUp() override {
    LibraryTest::SetUp();
    test::WriteSettings(StationLab::Settings());
    const std::string text = lab_.LabText();
    ASSERT_EQ(plx_lab_load_text(text.c_str()), PLX_LAB_OK);
    std::printf(
        "station stress: %s; the library's log: %splx_core.log, the callbacks: "
        "callbacks.log beside it\n",
        profile_.Describe().c_str(), test::TestDirectory().c_str());
    RecordProperty("seed", std::to_string(profile_.seed));
    pump_ = std::thread([this] { Pump(); });
    while (!pumpReady_) SleepMs(1);
  }

  void TearDown() override {
    pumpQuit_ = true;
    pump_.join();
    LibraryTest::TearDown();
    plx_lab_load_default();
  }

  // The host window's thread: it owns the window and hears its messages.
  void Pump() {
    window_ = PLX_CreateHostWindow();
    const uint32_t arrival = PLX_RegisterMessage(PLX_MSG_INTERFACE_ARRIVAL);
    const uint32_t removal = PLX_RegisterMessage(PLX_MSG_INTERFACE_REMOVAL);
    pumpReady_ = true;
    while (!pumpQuit_) {
      PlxHostMessage message;
      if (PLX_WaitHostMessage(window_, 20, &message) != 1) continue;
      if (message.message == mark_) {
        if (message.wParam == kMarkSync) synced_ = message.lParam;
        if (message.wParam != kMarkSync) ledger_.WindowMark(message.wParam == kMarkStart);
      } else if (message.message == arrival || message.message == removal) {
        ledger_.OnWindowMessage(message.message == arrival, static_cast<uint16_t>(message.wParam),
                                static_cast<uint32_t>(message.lParam));
      }
    }
    PLX_DestroyHostWindow(window_);
  }

  void Mark(int kind, intptr_t value = 0) { os::PostMessage(window_, mark_, kind, value); }
  // Waits until the host window has heard everything posted before now.
  void SyncWindow() {
    const intptr_t sequence = ++syncSequence_;
    Mark(kMarkSync, sequence);
    while (synced_ < sequence) SleepMs(1);
  }

  // Every record the callback got, in order, beside the library's log: a
  // broken invariant names a path, and this tells what the host heard of it.
  void Trace(const NotifyRecord& record) {
    static FILE* const trace = std::fopen((test::TestDirectory() + "callbacks.log").c_str(), "w");
    if (trace == nullptr) return;
    std::fprintf(trace, "%s %u %s %s\n", record.eventType == PLX_EVENT_ARRIVAL ? "A" : "R",
                 record.deviceId, record.devicePath, record.productText);
    std::fflush(trace);
  }

  static void PLX_STDCALL OnNotify(uintptr_t object, const NotifyRecord* record) {
    auto& self = *reinterpret_cast<StationStressTest*>(object);
    self.Trace(*record);
    self.ledger_.OnCallback(*record, self.lab_.PhoneOfProduct(record->productText));
    const uint64_t draw = std::hash<uint64_t>{}(self.profile_.seed + ++self.callbacks_);
    if (draw % 5 == 0) {
      DeviceRequest request = {record->deviceId};
      DeviceStrings strings;
      HVXPLX_OnCall(OP_GET_DEVICE_STRINGS, &request, &strings);
    }
    // A host that sometimes takes its time, longer than a stop waits.
    if (self.busy_ && draw % 97 == 0) SleepMs(1200);
  }

  uint16_t PickId(std::mt19937_64& rng, int* phone) {
    *phone = -1;
    const auto live = ledger_.LiveIds();
    const uint64_t draw = rng() % 10;
    if (draw < 7 && !live.empty()) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      *phone = it->second;
      return it->first;
    }
    if (draw < 9) return static_cast<uint16_t>(rng() % 1000);
    return kFarIds[rng() % std::size(kFarIds)];
  }

  // One host call of a random kind with good or bad records.
  void HostCall(std::mt19937_64& rng, Activity& activity) {
    int phone = -1;
    const uint16_t id = PickId(rng, &phone);
    const uint32_t type = kTypes[rng() % std::size(kTypes)];
    const bool nullOutput = rng() % 8 == 0;
    uint8_t bytes[256] = {};
    switch (rng() % 10) {
      case 0: {
        DeviceRequest request = {id};
        DeviceStrings strings;
        HostOp(activity, OP_GET_DEVICE_STRINGS, &request, nullOutput ? nullptr : &strings, id);
        break;
      }
      case 1: {
        DeviceRequest request = {id};
        DeviceInfo info = {};
        uint32_t capacity = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 64) : 0xFFFF;
        info.capacity = rng() % 10 == 0 ? nullptr : &capacity;
        HostOp(activity, OP_GET_DEVICE_INFO, &request, nullOutput ? nullptr : &info, id);
        break;
      }
      case 2: {
        DeviceRequest request = {id};
        InterfaceTypeList list = {};
        HostOp(activity, OP_GET_NETWORK_TYPES, &request, nullOutput ? nullptr : &list, id);
        break;
      }
      case 3:
      case 4: {
        const bool read = rng() % 2 == 0;
        const std::string port = bench_.PortOf(phone);
        if (read && !port.empty() && rng() % 2 == 0) {
          plx_lab_respond(port.c_str(), static_cast<int>(rng() % 2), bytes, 1 + rng() % 32);
        }
        InterfaceIORequest request = {id,
                                      {},
                                      rng() % 12 == 0 ? nullptr : bytes,
                                      static_cast<uint32_t>(rng() % sizeof bytes),
                                      static_cast<uint32_t>(rng() % 300),
                                      type};
        HostOp(activity, read ? OP_READ_INTERFACE : OP_WRITE_INTERFACE, &request, nullptr, id);
        break;
      }
      case 5:
      case 6: {
        const auto& modes = phone >= 0 ? lab_.Phones()[phone].modes : std::vector<int>{5};
        const uint32_t mode =
            rng() % 6 == 0 ? 0 : static_cast<uint32_t>(modes[rng() % modes.size()]);
        SwitchRequest request = {id, {}, mode};
        ResultRecord result;
        HostOp(activity, OP_SWITCH, &request, nullOutput ? nullptr : &result, id);
        break;
      }
      case 7: {
        CommandRequest request = {};
        request.deviceId = id;
        std::strcpy(request.commandName, kCommands[rng() % std::size(kCommands)]);
        request.reserved2 = -1;
        request.data = bytes;
        request.dataLength = static_cast<uint32_t>(rng() % 16);
        request.interfaceType = type;
        request.timeoutMs = 200;
        uint32_t length = sizeof bytes;
        CommandResponse response = {0, bytes, &length};
        HostOp(activity, OP_RUN_COMMAND, &request, nullOutput ? nullptr : &response, id);
        break;
      }
      case 8: {
        ResultRecord result;
        HostOp(activity, kBadOpcodes[rng() % std::size(kBadOpcodes)], bytes, &result, id);
        break;
      }
      default: {
        // Every operation that reads a record, without one.
        ResultRecord result;
        HostOp(activity, kDeviceOpcodes[rng() % std::size(kDeviceOpcodes)], nullptr,
               nullOutput ? nullptr : &result, id);
        break;
      }
    }
  }

  void HostOp(Activity& activity, int32_t opcode, void* input, void* output, uint16_t id) {
    static const std::map<int32_t, const char*> kNames = {
        {OP_SWITCH, "OP_SWITCH"},
        {OP_GET_DEVICE_STRINGS, "OP_GET_DEVICE_STRINGS"},
        {OP_RUN_COMMAND, "OP_RUN_COMMAND"},
        {OP_GET_DEVICE_INFO, "OP_GET_DEVICE_INFO"},
        {OP_GET_NETWORK_TYPES, "OP_GET_NETWORK_TYPES"},
        {OP_WRITE_INTERFACE, "OP_WRITE_INTERFACE"},
        {OP_READ_INTERFACE, "OP_READ_INTERFACE"}};
    const auto name = kNames.find(opcode);
    Busy busy(activity, name == kNames.end() ? "an unknown opcode" : name->second, id);
    HVXPLX_OnCall(opcode, input, output);
  }

  // The operator: plugs, pulls, switches and breaks phones.
  void Operate(std::mt19937_64& rng, Activity& activity) {
    const uint64_t draw = rng() % 100;
    if (draw < 35) {
      Busy busy(activity, "plx_lab_plug");
      bench_.PlugRandom(rng);
      return;
    }
    auto [port, phone] = bench_.RandomPlugged(rng);
    if (phone < 0) return;
    if (draw < 60) {
      Busy busy(activity, "plx_lab_unplug", phone);
      bench_.Pull(port, phone);
    } else if (draw < 70) {
      Busy busy(activity, "plx_lab_switch_mode", phone);
      const auto& modes = lab_.Phones()[phone].modes;
      plx_lab_switch_mode(port.c_str(), modes[rng() % modes.size()]);
    } else if (draw < 95) {
      Busy busy(activity, "plx_lab_set_fault", phone);
      Break(rng, port);
    } else {
      plx_lab_clear_faults(port.c_str());
    }
  }

  void Break(std::mt19937_64& rng, const std::string& port) {
    const std::string hub = port.substr(0, port.rfind('.'));
    switch (rng() % 9) {
      case 0:
        plx_lab_set_fault(PLX_LAB_FAULT_HUB_REQUEST, port.c_str(), 0, 0);
        break;
      case 1:
        plx_lab_set_fault(PLX_LAB_FAULT_HUB_REQUEST, hub.c_str(), 0, 0);
        break;
      case 2:
      case 3:
        plx_lab_set_fault(PLX_LAB_FAULT_MISSING_STRING, port.c_str(), 1 + rng() % 3, 0);
        break;
      case 4:
      case 5:
        plx_lab_set_fault(PLX_LAB_FAULT_IO_ERROR, port.c_str(), -1, 0);
        break;
      case 6:
      case 7:
        plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, port.c_str(), -1, 0);
        break;
      default:
        // A transfer or switch that hangs until its time-out, rarely: it is slow.
        if (rng() % 4 == 0) plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, port.c_str(), -1, 0);
        break;
    }
  }

  // The host threads and the operator until `stop_`.
  void RunStation(uint64_t cycleSeed) {
    busy_ = true;
    stop_ = false;
    workers_.emplace_back([this, cycleSeed] {
      std::mt19937_64 rng(cycleSeed);
      Activity& activity = activities_[0];
      while (!stop_) {
        Operate(rng, activity);
        SleepMs(static_cast<int>(rng() % 4));
      }
    });
    for (int i = 0; i < profile_.hostThreads; ++i) {
      workers_.emplace_back([this, cycleSeed, i] {
        std::mt19937_64 rng(cycleSeed + 0x9E3779B97F4A7C15ull * (i + 1));
        Activity& activity = activities_[i + 1];
        while (!stop_) HostCall(rng, activity);
      });
    }
  }

  void StopStation() {
    stop_ = true;
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    busy_ = false;
  }

  void StartLibrary(int start) {
    // Sessions made after the last stop came from a thread the stop left.
    for (uint16_t id : DeviceIdsOf(stopLog_.Matching("Session inserted"))) {
      ledger_.Broke(Invariant::kQuietAfterStop,
                    "a session of ID " + std::to_string(id) + " was inserted after the stop");
    }
    SyncWindow();
    ledger_.BeginStart(start);
    startLog_.Mark();
    Mark(kMarkStart);
    Busy busy(activities_.back(), "OP_START");
    StartParams params = {};
    params.hostWindow = window_;
    params.clientObject = reinterpret_cast<uintptr_t>(this);
    params.callback = &OnNotify;
    ASSERT_EQ(HVXPLX_OnCall(OP_START, &params, nullptr), PLX_RESULT_OK) << profile_.Describe();
  }

  void StopLibrary() {
    {
      Busy busy(activities_.back(), "OP_STOP");
      HVXPLX_OnCall(OP_STOP, nullptr, nullptr);
    }
    ledger_.EndStart();
    Mark(kMarkStop);
    stopLog_.Mark();
  }

  static std::vector<uint16_t> DeviceIdsOf(const std::vector<std::string>& lines) {
    std::vector<uint16_t> ids;
    for (const std::string& line : lines) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos) ids.push_back(static_cast<uint16_t>(std::atoi(&line[bar + 1])));
    }
    return ids;
  }

  // Sessions of this start that the "gc" thread has not deleted, by ID.
  std::map<uint16_t, int> UnreapedSessions() {
    std::map<uint16_t, int> left;
    for (uint16_t id : DeviceIdsOf(startLog_.Matching("Session inserted"))) ++left[id];
    for (uint16_t id : DeviceIdsOf(startLog_.Matching("Session deleted"))) --left[id];
    std::erase_if(left, [](const auto& entry) { return entry.second == 0; });
    return left;
  }

  // The lab's calls return before the library has handled what they sent
  // (a report that comes while the "usb" thread is busy waits its turn):
  // waits until no announced ID is left to a phone the operator pulled.
  void WaitForPulledPhonesHeard() {
    for (const int64_t end = NowMs() + profile_.settleMs; NowMs() < end; SleepMs(20)) {
      const auto live = ledger_.LiveIds();
      if (std::none_of(live.begin(), live.end(), [this](const auto& entry) {
            return entry.second >= 0 && !bench_.Plugged(entry.second);
          }))
        return;
    }
  }

  // With every phone quiet: each announced ID answers for its phone.
  void CheckIdsAnswer() {
    WaitForPulledPhonesHeard();
    for (const auto& [id, phone] : ledger_.LiveIds()) {
      if (phone < 0) continue;
      DeviceRequest request = {id};
      DeviceStrings strings = {};
      const uint32_t result = HVXPLX_OnCall(OP_GET_DEVICE_STRINGS, &request, &strings);
      const std::string who = bench_.Describe(phone);
      if (!bench_.Plugged(phone)) {
        ledger_.Broke(Invariant::kIdAnswers, "ID " + std::to_string(id) + " still announced for " +
                                                 who + "; it answers \"" + strings.productText +
                                                 "\" with result " + std::to_string(result));
      } else if (result != PLX_RESULT_OK) {
        ledger_.Broke(Invariant::kIdAnswers, "ID " + std::to_string(id) + " of " + who +
                                                 " answers result " + std::to_string(result));
      } else if (lab_.PhoneOfProduct(strings.productText) != phone &&
                 strings.productText[0] != '\0') {
        ledger_.Broke(Invariant::kIdAnswers, "ID " + std::to_string(id) + " of " + who +
                                                 " answers for \"" + strings.productText + "\"");
      }
    }
  }

  // Bytes the phone's function 0 got since the last look.
  static uint32_t Received(const std::string& port) {
    std::vector<uint8_t> bytes(256);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    while (plx_lab_received(port.c_str(), 0, bytes.data(), &size) == PLX_LAB_E_BUFFER) {
      bytes.resize(size);
    }
    return size;
  }

  // While the lab holds a write open on one diagnostic phone (its port takes
  // a byte, then waits out the write time-out), calls on the other phones
  // and the removal of one of them must end before that write does: a slow
  // call on one phone that stalls every phone shows here, with no clock.
  void CheckHeldWriteStallsNoOtherPhone() {
    std::vector<std::pair<uint16_t, int>> diag;
    std::vector<std::pair<uint16_t, int>> others;
    for (const auto& [id, phone] : ledger_.LiveIds()) {
      if (phone < 0 || !bench_.Plugged(phone)) continue;
      (lab_.Phones()[phone].kind == PhoneKind::kDiag ? diag : others).push_back({id, phone});
    }
    if (diag.empty()) return;
    const auto [heldId, heldPhone] = diag.front();
    others.insert(others.end(), diag.begin() + 1, diag.end());
    if (others.empty()) return;
    const std::string port = bench_.PortOf(heldPhone);
    Received(port);
    plx_lab_set_fault(PLX_LAB_FAULT_WRITE_TIMEOUT, port.c_str(), -1, 1);
    std::atomic<bool> held{true};
    std::thread writer([&, id = heldId] {
      Busy busy(activities_[1], "the held OP_WRITE_INTERFACE", id);
      uint8_t bytes[4] = {0x7e, 1, 2, 0x7e};
      InterfaceIORequest request = {id, {}, bytes, sizeof bytes, 200, kDiagType};
      HVXPLX_OnCall(OP_WRITE_INTERFACE, &request, nullptr);
      held = false;
    });
    std::string waited;
    {
      Busy busy(activities_[0], "waiting for the held write to reach its phone", heldPhone);
      while (held && Received(port) == 0) SleepMs(1);
    }
    if (held) waited = CallOtherPhones(others, held);
    if (!waited.empty()) {
      ledger_.Broke(Invariant::kNoPhoneWaits, waited + " only after the write held on " +
                                                  bench_.Describe(heldPhone) + " had ended");
    }
    bench_.Pull(port, heldPhone);  // ends the held write
    writer.join();
    plx_lab_clear_faults(port.c_str());
  }

  // What ended only after `held` went false ("" when everything ended
  // before). The phones pulled are the last announced, whose removals a
  // search that went through every session would find after the held one.
  std::string CallOtherPhones(const std::vector<std::pair<uint16_t, int>>& others,
                              const std::atomic<bool>& held) {
    constexpr size_t kPhones = 8;
    const size_t firstPulled = others.size() > kPhones ? others.size() - kPhones : 0;
    std::vector<int> pulled;
    for (size_t i = firstPulled; i < others.size(); ++i) {
      Busy busy(activities_[0], "plx_lab_unplug beside a held write", others[i].second);
      bench_.Pull(bench_.PortOf(others[i].second), others[i].second);
      pulled.push_back(others[i].second);
    }
    for (size_t i = 0; i < others.size() && i < kPhones; ++i) {
      Busy busy(activities_[0], "OP_GET_DEVICE_STRINGS beside a held write", others[i].first);
      DeviceRequest request = {others[i].first};
      DeviceStrings strings;
      HVXPLX_OnCall(OP_GET_DEVICE_STRINGS, &request, &strings);
      if (!held) return "OP_GET_DEVICE_STRINGS on ID " + std::to_string(others[i].first) + " ended";
    }
    Busy busy(activities_[0], "waiting for removals beside a held write");
    for (; held; SleepMs(1)) {
      const auto live = ledger_.LiveIds();
      if (std::none_of(live.begin(), live.end(), [&pulled](const auto& entry) {
            return std::find(pulled.begin(), pulled.end(), entry.second) != pulled.end();
          }))
        return "";
    }
    return "the removals of the " + std::to_string(pulled.size()) + " phones pulled were heard";
  }

  // Pulls every phone, waits for the removals and the "gc" thread, and checks.
  void Drain() {
    plx_lab_clear_faults("");
    {
      Busy busy(activities_[0], "plx_lab_wait_idle");
      plx_lab_wait_idle(static_cast<uint32_t>(profile_.settleMs));
    }
    CheckIdsAnswer();
    CheckHeldWriteStallsNoOtherPhone();
    {
      Busy busy(activities_[0], "pulling every phone");
      bench_.PullAll();
      plx_lab_wait_idle(static_cast<uint32_t>(profile_.settleMs));
    }
    SessionMgr& sessions = Supervisor::Instance().GetSessionMgr();
    for (const int64_t end = NowMs() + profile_.settleMs; NowMs() < end; SleepMs(50)) {
      SyncWindow();
      if (!ledger_.AnyInterfaceLive() && sessions.LiveDeviceIds().empty() &&
          UnreapedSessions().empty())
        break;
    }
    ledger_.CheckRemovalsHeard();
    for (uint16_t id : sessions.LiveDeviceIds()) {
      ledger_.Broke(Invariant::kSessionReaped,
                    "ID " + std::to_string(id) + " has a live session after every phone left");
    }
    for (const auto& [id, count] : UnreapedSessions()) {
      ledger_.Broke(Invariant::kSessionReaped, "ID " + std::to_string(id) + ": " +
                                                   std::to_string(count) +
                                                   " session(s) inserted and never deleted");
    }
  }

  StressProfile profile_;
  StationLab lab_;
  Bench bench_;
  HostLedger ledger_;
  std::vector<Activity> activities_;  // operator, host threads, start and stop
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<uint64_t> callbacks_{0};
  test::LogTail startLog_;
  test::LogTail stopLog_;
  std::thread pump_;
  std::atomic<bool> pumpReady_{false};
  std::atomic<bool> pumpQuit_{false};
  uintptr_t window_ = 0;
  const uint32_t mark_ = PLX_RegisterMessage("PLX_STRESS_MARK");
  std::atomic<intptr_t> synced_{0};
  intptr_t syncSequence_ = 0;
};

TEST_F(StationStressTest, BusyStationKeepsEveryInvariant) {
  // The station's disk phones switch through the local switching service
  // when one listens: another test process's service must not answer them.
  test::ServicePortLock servicePort;
  Watchdog watchdog(profile_, activities_);
  std::mt19937_64 rng(profile_.seed);
  for (int start = 0; start < profile_.cycles; ++start) {
    // Phones already on the bench at a start are announced all at once.
    while (bench_.PluggedCount() < profile_.phones / 2) bench_.PlugRandom(rng);
    StartLibrary(start);
    RunStation(rng());
    const bool drain = start == profile_.cycles - 1 || rng() % 2 == 0;
    // Some stops come while the start is still announcing the bench.
    SleepMs(drain || rng() % 3 != 0 ? profile_.cycleMs : static_cast<int>(rng() % 200));
    if (drain) {
      StopStation();
      Drain();
      StopLibrary();
    } else {
      StopLibrary();  // with transfers, switches and callbacks under way
      StopStation();
    }
  }
  for (int i = 0; i < static_cast<int>(Invariant::kCount); ++i) {
    const std::string report = ledger_.Report(static_cast<Invariant>(i));
    EXPECT_TRUE(report.empty()) << report << "\n" << profile_.Describe();
  }
}

}  // namespace
}  // namespace plx::stress

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  plx::stress::SetStressArguments(argc, argv);
  return RUN_ALL_TESTS();
}
