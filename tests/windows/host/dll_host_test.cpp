// A Windows host of the built plx_core.dll, end to end under the real Win32
// message path: the DLL is copied into a fresh directory with its own
// plx_core.ini, loaded with LoadLibraryA, started with a hidden host window
// of this program's own window class and a stdcall client callback, and
// driven through HVXPLX_OnCall only.
//
// The lab flavour of the DLL also exports the lab's C API; with it, phones are
// plugged, switched and talked to from the phone's side. The product flavour
// runs on the system's device stack, which under Wine has no USB hub. The
// flavour is told by the lab's exports; each test skips the other flavour.
//
// The DLL is the one named by the environment variable PLX_CORE_DLL, else the
// build's own (PLX_DLL_PATH).
// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adb_lab.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"
#include "service_port_lock.h"
#include "two_mode_lab.h"

namespace {

// ---- The lab machine and the settings ------------------------------------

// A phone model "P1" of vendor f1a0: mode 2 has a diagnostic port on
// interface 0 ("Diag", a COM port) and an AT modem on interface 1 ("Modem");
// mode 5 has only the modem, as interface 0. One controller with a 4-port
// root hub and an external 4-port hub on port 2.
//
// Port 0.1 holds a "Marker" of a made-up vendor (f1e0) that the settings do
// not accept, with one
// interface of the watched class that the library enumerates last at its
// start. The library drops it, but its enumeration line tells the host that
// the start's walk over the present interfaces is past every class a P1 has:
// a phone plugged after that line is announced once, by its own arrival.
constexpr char kMarkerModel[] = R"({ "name": "Marker", "vendorId": "f1e0", "manufacturer": "Other",
                "product": "Marker", "serial": "M1",
                "modes": [
                  { "mode": 1, "productId": "0001",
                    "interfaces": [
                      { "number": 0, "class": "ff", "text": "Marker", "driver": "generic",
                        "classes": ["{F12D3CF8-B11D-457E-8641-BE2AF2D6D204}"],
                        "endpoints": [ { "address": "81" } ] } ] } ] })";
const std::string kTwoModeLab =
    plx::test::TwoModeLab(kMarkerModel, R"({ "port": "0.1", "model": "Marker" })");
// The start's line for the marker's class.
constexpr char kLastClassEnumerated[] = "GUID[1] = f12d3cf8, size = (1)";

constexpr char kSettings[] =
    "[VENDOR]\r\nvid_f1a0=1\r\n"
    "[USB_INTERFACE]\r\npid_61fe.Diag=21\r\npid_61fe.Modem=3\r\npid_6205.Modem=3\r\n";

// A QC command database, and a phone "Q1" whose "Diag" port (interface type
// 21 by the settings) is the phone's diagnostic firmware.
constexpr char kQcCommands[] =
    "Status|0C|||1000|\r\nLoopback|4B|12|0034|1000|\r\nUnknown|7F|||1000|\r\n";
constexpr char kQcModel[] = R"({ "name": "Q1", "vendorId": "f1a0", "manufacturer": "Halvex",
                "product": "Q1 Phone", "serial": "Q1SERIAL",
                "modes": [
                  { "mode": 1, "productId": "61fe",
                    "interfaces": [
                      { "number": 0, "class": "ff", "text": "Diag", "driver": "qcdiag",
                        "service": "hvxser", "classes": ["comport"],
                        "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] })";

constexpr uint32_t kModemType = 3;
constexpr uint32_t kDiagType = 21;
constexpr int kDiagUsbInterface = 0;
constexpr char kPort[] = "0.3";
constexpr uintptr_t kClientObject = 0x5EED0042;
// Bounds for waiting on the library's threads; never asserted as timings.
constexpr DWORD kWaitMs = 5000;

constexpr PlxGuid kModemClass = {
    0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};
constexpr PlxGuid kComPortClass = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool SameGuid(const PlxGuid& a, const PlxGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using OnCallFunction = uint32_t(__cdecl*)(int32_t, void*, void*);

struct LabApi {
  decltype(&plx_lab_load_text) loadText = nullptr;
  decltype(&plx_lab_load_default) loadDefault = nullptr;
  decltype(&plx_lab_last_error) lastError = nullptr;
  decltype(&plx_lab_plug) plug = nullptr;
  decltype(&plx_lab_unplug) unplug = nullptr;
  decltype(&plx_lab_wait_idle) waitIdle = nullptr;
  decltype(&plx_lab_respond) respond = nullptr;
  decltype(&plx_lab_received) received = nullptr;
  decltype(&plx_lab_set_fault) setFault = nullptr;
  decltype(&plx_lab_clear_faults) clearFaults = nullptr;
  decltype(&plx_lab_set_winusb) setWinUsb = nullptr;
  decltype(&plx_lab_set_windows_version) setWindowsVersion = nullptr;
  decltype(&plx_lab_start_switching_service) startService = nullptr;
  decltype(&plx_lab_stop_switching_service) stopService = nullptr;
  decltype(&plx_lab_switching_service_requests) serviceRequests = nullptr;
  decltype(&plx_lab_network_addresses) networkAddresses = nullptr;
};

std::string DllSource() {
  char buffer[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableA("PLX_CORE_DLL", buffer, sizeof buffer);
  std::string path = length > 0 && length < sizeof buffer ? std::string(buffer) : PLX_DLL_PATH;
  // A path of the build machine's file system: Wine shows its root as Z:.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string FreshDirectory() {
  char temp[MAX_PATH] = {};
  ::GetTempPathA(sizeof temp, temp);
  for (unsigned attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "plx_host_%lu_%lu_%u", ::GetCurrentProcessId(),
                  ::GetTickCount(), attempt);
    std::string directory = std::string(temp) + name;
    if (::CreateDirectoryA(directory.c_str(), nullptr)) return directory + "\\";
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
}

bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  return text.str();
}

// The text of a log line after its "tag+line: " head.
std::string LineText(const std::string& line) {
  const size_t bracket = line.find("] ");
  const size_t colon = line.find(": ", bracket == std::string::npos ? 0 : bracket);
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

// ---- Threads ---------------------------------------------------------------

// The IDs of this process's threads.
std::set<DWORD> ProcessThreads() {
  std::set<DWORD> threads;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) threads.insert(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return threads;
}

// The threads of `now` that were not in `before`.
std::set<DWORD> NewThreads(const std::set<DWORD>& before, const std::set<DWORD>& now) {
  std::set<DWORD> added;
  for (DWORD thread : now) {
    if (before.count(thread) == 0) added.insert(thread);
  }
  return added;
}

// ---- The loaded DLL ----------------------------------------------------------

class LoadedDll {
 public:
  bool Load() {
    directory_ = FreshDirectory();
    if (directory_.empty()) return Fail("no temporary directory");
    const std::string source = DllSource();
    if (!::CopyFileA(source.c_str(), DllPath().c_str(), TRUE)) return Fail("cannot copy " + source);
    if (!WriteFileText(directory_ + "plx_core.ini", kSettings)) return Fail("cannot write the ini");
    module_ = ::LoadLibraryA(DllPath().c_str());
    if (module_ == nullptr) return Fail("LoadLibraryA failed: " + std::to_string(::GetLastError()));
    entry_ = Symbol<OnCallFunction>("HVXPLX_OnCall");
    byOrdinal_ = Symbol<OnCallFunction>(MAKEINTRESOURCEA(1));
    lab_.loadText = Symbol<decltype(lab_.loadText)>("plx_lab_load_text");
    lab_.loadDefault = Symbol<decltype(lab_.loadDefault)>("plx_lab_load_default");
    lab_.lastError = Symbol<decltype(lab_.lastError)>("plx_lab_last_error");
    lab_.plug = Symbol<decltype(lab_.plug)>("plx_lab_plug");
    lab_.unplug = Symbol<decltype(lab_.unplug)>("plx_lab_unplug");
    lab_.waitIdle = Symbol<decltype(lab_.waitIdle)>("plx_lab_wait_idle");
    lab_.respond = Symbol<decltype(lab_.respond)>("plx_lab_respond");
    lab_.received = Symbol<decltype(lab_.received)>("plx_lab_received");
    lab_.setFault = Symbol<decltype(lab_.setFault)>("plx_lab_set_fault");
    lab_.clearFaults = Symbol<decltype(lab_.clearFaults)>("plx_lab_clear_faults");
    lab_.setWinUsb = Symbol<decltype(lab_.setWinUsb)>("plx_lab_set_winusb");
    lab_.setWindowsVersion =
        Symbol<decltype(lab_.setWindowsVersion)>("plx_lab_set_windows_version");
    lab_.startService = Symbol<decltype(lab_.startService)>("plx_lab_start_switching_service");
    lab_.stopService = Symbol<decltype(lab_.stopService)>("plx_lab_stop_switching_service");
    lab_.serviceRequests =
        Symbol<decltype(lab_.serviceRequests)>("plx_lab_switching_service_requests");
    lab_.networkAddresses = Symbol<decltype(lab_.networkAddresses)>("plx_lab_network_addresses");
    return true;
  }

  void Unload() {
    if (module_ != nullptr) ::FreeLibrary(module_);
    module_ = nullptr;
    if (directory_.empty()) return;
    ::DeleteFileA(DllPath().c_str());
    ::DeleteFileA((directory_ + "plx_core.ini").c_str());
    ::DeleteFileA(QcCommandsPath().c_str());
    ::DeleteFileA(BootCommandsPath().c_str());
    ::DeleteFileA(TestCommandsPath().c_str());
    ::DeleteFileA(LogPath().c_str());
    ::RemoveDirectoryA(directory_.c_str());
  }

  bool loaded() const { return module_ != nullptr && entry_ != nullptr; }
  const std::string& error() const { return error_; }
  bool isLab() const { return lab_.loadText != nullptr; }
  const LabApi& lab() const { return lab_; }
  OnCallFunction entry() const { return entry_; }
  OnCallFunction byOrdinal() const { return byOrdinal_; }
  HMODULE module() const { return module_; }
  std::string LogPath() const { return directory_ + "plx_core.log"; }
  std::string SettingsPath() const { return directory_ + "plx_core.ini"; }
  std::string BootCommandsPath() const { return directory_ + "boot_commands.txt"; }
  std::string QcCommandsPath() const { return directory_ + "qc_commands.txt"; }
  std::string TestCommandsPath() const { return directory_ + "test_commands.txt"; }

 private:
  std::string DllPath() const { return directory_ + "plx_core.dll"; }
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  // An export by name, or by ordinal through MAKEINTRESOURCEA.
  template <typename Function>
  Function Symbol(const char* name) const {
    // Through the generic function type, which converts to any other.
    using Generic = void (*)();
    return reinterpret_cast<Function>(reinterpret_cast<Generic>(::GetProcAddress(module_, name)));
  }

  std::string directory_;
  std::string error_;
  HMODULE module_ = nullptr;
  OnCallFunction entry_ = nullptr;
  OnCallFunction byOrdinal_ = nullptr;
  LabApi lab_;
};

// ---- What reaches the host ---------------------------------------------------

struct HostMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
};

struct CallbackCall {
  uintptr_t object;
  NotifyRecord record;
  DWORD thread;
};

std::mutex callbackLock;
std::vector<CallbackCall> callbackCalls;

void __stdcall RecordNotification(uintptr_t object, const NotifyRecord* record) {
  CallbackCall call = {object, {}, ::GetCurrentThreadId()};
  if (record != nullptr) call.record = *record;
  std::lock_guard<std::mutex> lock(callbackLock);
  callbackCalls.push_back(call);
}

std::vector<CallbackCall> CallbackCalls() {
  std::lock_guard<std::mutex> lock(callbackLock);
  return callbackCalls;
}

// The eight registered messages, by name.
struct RegisteredMessages {
  UINT arrival = ::RegisterWindowMessageA(PLX_MSG_INTERFACE_ARRIVAL);
  UINT removal = ::RegisterWindowMessageA(PLX_MSG_INTERFACE_REMOVAL);
  UINT progress = ::RegisterWindowMessageA(PLX_MSG_PROGRESS);
  UINT status = ::RegisterWindowMessageA(PLX_MSG_STATUS);
  UINT notification = ::RegisterWindowMessageA(PLX_MSG_CORE_NOTIFICATION);
  UINT regCallback = ::RegisterWindowMessageA(PLX_MSG_CORE_REGCALLBACK);
  UINT postpone = ::RegisterWindowMessageA(PLX_MSG_CORE_POSTPONE);
  UINT gc = ::RegisterWindowMessageA(PLX_MSG_CORE_GC);

  std::vector<UINT> All() const {
    return {arrival, removal, progress, status, notification, regCallback, postpone, gc};
  }
};

const RegisteredMessages& Messages() {
  static const RegisteredMessages messages;
  return messages;
}

// The host window: its procedure keeps every registered message it gets.
std::vector<HostMessage> hostMessages;

LRESULT CALLBACK HostWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const std::vector<UINT> registered = Messages().All();
  if (std::find(registered.begin(), registered.end(), message) != registered.end()) {
    hostMessages.push_back({message, wParam, lParam, ::GetCurrentThreadId()});
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

constexpr char kHostWindowClass[] = "PlxDllHostTestWindow";

bool RegisterHostWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &HostWindowProcedure;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kHostWindowClass;
    return ::RegisterClassExA(&windowClass) != 0;
  }();
  return registered;
}

// Keeps two processors busy and confines this process, the library's
// threads among them, to them: one thread runs on while another is preempted
// at any point of the start. Other test processes keep the other processors.
class ProcessorLoad {
 public:
  static constexpr int kProcessors = 2;
  static constexpr unsigned kSpinners = 2 * kProcessors;

  ProcessorLoad() {
    DWORD_PTR system = 0;
    pinned_ = ::GetProcessAffinityMask(::GetCurrentProcess(), &saved_, &system) != FALSE;
    if (pinned_) {
      DWORD_PTR some = 0;
      int taken = 0;
      for (DWORD_PTR bit = 1; bit != 0 && taken < kProcessors; bit <<= 1) {
        if ((saved_ & bit) == 0) continue;
        some |= bit;
        ++taken;
      }
      pinned_ = ::SetProcessAffinityMask(::GetCurrentProcess(), some) != FALSE;
    }
    for (unsigned i = 0; i < kSpinners; ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~ProcessorLoad() {
    stop_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
    if (pinned_) ::SetProcessAffinityMask(::GetCurrentProcess(), saved_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
  DWORD_PTR saved_ = 0;
  bool pinned_ = false;
};

// ---- The fixture -------------------------------------------------------------

class DllHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dll_ = new LoadedDll;
    loadedOk_ = dll_->Load();
  }

  static void TearDownTestSuite() {
    dll_->Unload();
    delete dll_;
    dll_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(loadedOk_) << dll_->error();
    ASSERT_TRUE(dll_->loaded());
    hostThread_ = ::GetCurrentThreadId();
    hostMessages.clear();
    {
      std::lock_guard<std::mutex> lock(callbackLock);
      callbackCalls.clear();
    }
    ASSERT_TRUE(RegisterHostWindowClass());
    window_ = ::CreateWindowExA(0, kHostWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    MarkLog();
  }

  void TearDown() override {
    if (dll_->loaded()) {
      Call(OP_STOP, nullptr);
      // The next test starts from an empty machine.
      if (dll_->isLab()) dll_->lab().loadDefault();
    }
    if (window_ != nullptr) ::DestroyWindow(window_);
    window_ = nullptr;
    Pump([] { return false; }, 0);
  }

  static bool IsLab() { return dll_->isLab(); }

  uint32_t Call(int32_t opcode, void* input, void* output = nullptr) {
    return dll_->entry()(opcode, input, output);
  }

  uint32_t Start(ClientCallback callback = &RecordNotification) {
    threadsBeforeStart_ = ProcessThreads();
    StartParams params = {};
    params.hostWindow = reinterpret_cast<uintptr_t>(window_);
    params.clientObject = kClientObject;
    params.callback = callback;
    ResultRecord result = {0xDEAD};
    const uint32_t code = Call(OP_START, &params, &result);
    EXPECT_EQ(result.result, code);
    return code;
  }

  // Starts and waits until the notification thread has taken the callback,
  // so that every later event reaches it, and, on the lab, until the start's
  // walk over the present interfaces cannot see a phone plugged from now on.
  void StartWithCallback() {
    ASSERT_EQ(Start(), PLX_RESULT_OK);
    char added[96];
    std::snprintf(added, sizeof added, "Callback added, obj = (%#010x), f = (%#010x)",
                  static_cast<unsigned>(kClientObject),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&RecordNotification)));
    ASSERT_TRUE(WaitFor([&] { return LogContains(added); })) << LogText();
    if (IsLab()) {
      ASSERT_TRUE(WaitFor([&] { return LogContains(kLastClassEnumerated); })) << LogText();
    }
  }

  void LoadLab(const std::string& json) {
    const int result = dll_->lab().loadText(json.c_str());
    char error[512] = {};
    dll_->lab().lastError(error, sizeof error);
    ASSERT_EQ(result, PLX_LAB_OK) << error;
  }

  // Runs the host thread's message loop until `done` holds or `ms` have
  // passed; true when it holds.
  bool Pump(const std::function<bool()>& done, DWORD ms = kWaitMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
      MSG message;
      while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
      }
      if (done()) return true;
      const DWORD elapsed = ::GetTickCount() - start;
      if (elapsed >= ms) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(ms - elapsed, 20),
                                  QS_ALLINPUT);
    }
  }
  bool WaitFor(const std::function<bool()>& done) { return Pump(done); }

  std::vector<HostMessage> Received(UINT message) const {
    std::vector<HostMessage> found;
    for (const HostMessage& m : hostMessages) {
      if (m.message == message) found.push_back(m);
    }
    return found;
  }
  // Interface types of the host messages `message` for `deviceId`, in order.
  std::vector<uint32_t> Types(UINT message, uint16_t deviceId) const {
    std::vector<uint32_t> types;
    for (const HostMessage& m : Received(message)) {
      if (m.wParam == deviceId) types.push_back(static_cast<uint32_t>(m.lParam));
    }
    return types;
  }
  bool WaitForMessages(UINT message, size_t count) {
    return Pump([&] { return Received(message).size() >= count; });
  }
  bool WaitForCallbacks(size_t count) {
    return Pump([&] { return CallbackCalls().size() >= count; });
  }

  // The log written since the mark.
  void MarkLog() { logMark_ = ReadFileText(dll_->LogPath()).size(); }
  std::string LogText() const {
    const std::string text = ReadFileText(dll_->LogPath());
    return logMark_ < text.size() ? text.substr(logMark_) : std::string();
  }
  std::vector<std::string> LogLines() const {
    const std::string text = LogText();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  int CountLog(const std::string& text) const {
    int count = 0;
    for (const std::string& line : LogLines()) count += LineText(line) == text;
    return count;
  }
  bool LogContains(const std::string& text) const { return CountLog(text) > 0; }

  // A plugged P1 in mode 2, announced on both its interfaces; its device ID.
  uint16_t PlugAndWait() {
    EXPECT_EQ(dll_->lab().plug(kPort, "P1", 2, nullptr), PLX_LAB_OK);
    EXPECT_TRUE(WaitForMessages(Messages().arrival, 2)) << LogText();
    EXPECT_TRUE(WaitForCallbacks(2)) << LogText();
    const auto arrivals = Received(Messages().arrival);
    return arrivals.empty() ? PLX_NO_DEVICE_ID : static_cast<uint16_t>(arrivals[0].wParam);
  }

  uint32_t Strings(uint16_t deviceId, DeviceStrings& strings) {
    DeviceRequest request = {deviceId};
    return Call(OP_GET_DEVICE_STRINGS, &request, &strings);
  }

  static LoadedDll* dll_;
  static bool loadedOk_;
  HWND window_ = nullptr;
  DWORD hostThread_ = 0;
  size_t logMark_ = 0;
  std::set<DWORD> threadsBeforeStart_;
};

LoadedDll* DllHostTest::dll_ = nullptr;
bool DllHostTest::loadedOk_ = false;

// GTEST_SKIP returns from the function it is in: these are the tests' own.
#define SKIP_UNLESS_LAB() \
  if (!IsLab()) GTEST_SKIP() << "the product flavour of the DLL has no lab"
#define SKIP_UNLESS_PRODUCT() \
  if (IsLab()) GTEST_SKIP() << "the lab flavour of the DLL runs on the lab"

// ---- Both flavours -----------------------------------------------------------

TEST_F(DllHostTest, EntryIsExportedByNameAndAsOrdinalOne) {
  ASSERT_NE(dll_->entry(), nullptr);
  EXPECT_EQ(dll_->byOrdinal(), dll_->entry());
  // The entry is the DLL's own code, not a forwarder into another module.
  HMODULE owner = nullptr;
  ASSERT_TRUE(::GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(dll_->entry()), &owner));
  EXPECT_EQ(owner, dll_->module());
}

// Regression: the marker carried 2222, a vendor ID that a real maker holds.
// The made-up phones of the lab use the f1xx block that no maker holds.
TEST_F(DllHostTest, LabModelsCarryMadeUpVendorIds) {
  const std::string key = "\"vendorId\": \"";
  size_t models = 0;
  for (size_t at = kTwoModeLab.find(key); at != std::string::npos;
       at = kTwoModeLab.find(key, at + 1)) {
    ++models;
    const std::string vendor = kTwoModeLab.substr(at + key.size(), 4);
    EXPECT_EQ(vendor.substr(0, 2), "f1") << "vendor " << vendor << " is not a made-up one";
  }
  EXPECT_GE(models, 2u);
}

TEST_F(DllHostTest, RegisteredMessageNamesGiveEightDistinctMessages) {
  const std::vector<UINT> all = Messages().All();
  for (UINT message : all) EXPECT_GE(message, 0xC000u);
  EXPECT_EQ(std::set<UINT>(all.begin(), all.end()).size(), 8u);
}

TEST_F(DllHostTest, UnlistedOpcodesGiveThreeAndLogTheirCode) {
  const int32_t unlisted[] = {2, 0x10000002, 0x10000008, -1};
  for (int32_t opcode : unlisted) {
    ResultRecord result = {0xDEAD};
    EXPECT_EQ(Call(opcode, nullptr, &result), PLX_RESULT_UNKNOWN_OPCODE) << opcode;
    EXPECT_EQ(result.result, PLX_RESULT_UNKNOWN_OPCODE) << opcode;
    EXPECT_EQ(Call(opcode, nullptr, nullptr), PLX_RESULT_UNKNOWN_OPCODE) << opcode;
  }
  EXPECT_EQ(CountLog("opcode = (0x00000002), (->), (3)"), 2) << LogText();
  EXPECT_EQ(CountLog("opcode = (0x10000002), (->), (3)"), 2) << LogText();
  EXPECT_EQ(CountLog("opcode = (0x10000008), (->), (3)"), 2) << LogText();
  EXPECT_EQ(CountLog("opcode = (0xffffffff), (->), (3)"), 2) << LogText();
}

TEST_F(DllHostTest, StopOfALibraryNeverStartedGivesZeroAndLogsNothing) {
  ResultRecord result = {0xDEAD};
  EXPECT_EQ(Call(OP_STOP, nullptr, &result), PLX_RESULT_OK);
  EXPECT_EQ(result.result, PLX_RESULT_OK);
  EXPECT_TRUE(LogLines().empty()) << LogText();
}

// ---- The product flavour -----------------------------------------------------

TEST_F(DllHostTest, ProductStartFailsCleanlyWithoutUsbHub) {
  SKIP_UNLESS_PRODUCT();
  EXPECT_EQ(Start(), PLX_RESULT_START_FAILED);
  EXPECT_TRUE(LogContains("Initialize failed!")) << LogText();
  // The entry's failure line; "%#" gives no 0x prefix to the code 0.
  char failed[64];
  std::snprintf(failed, sizeof failed, "opcode = (%#010x), (->), (%d)", 0u, 5);
  EXPECT_TRUE(LogContains(failed)) << LogText();
  // Nothing runs: no worker thread was started, and a stop has nothing to do.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("thread_mgr+"), std::string::npos) << line;
  }
  EXPECT_TRUE(NewThreads(threadsBeforeStart_, ProcessThreads()).empty());
  MarkLog();
  EXPECT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_TRUE(LogLines().empty()) << LogText();
  // A failed start leaves the library loaded; the next start tries again.
  EXPECT_EQ(Start(), PLX_RESULT_START_FAILED);
  EXPECT_EQ(CountLog("Initialize failed!"), 1) << LogText();
  Pump([] { return false; }, 100);
  EXPECT_TRUE(hostMessages.empty());
  EXPECT_TRUE(CallbackCalls().empty());
}

// ---- The lab flavour ---------------------------------------------------------

TEST_F(DllHostTest, PluggedPhoneIsAnnouncedToTheHostWindowAndTheCallback) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  EXPECT_TRUE(hostMessages.empty());
  const uint16_t deviceId = PlugAndWait();
  EXPECT_EQ(deviceId, 0);  // the first free ID

  // One arrival per interface type, posted to the host window and handled on
  // the host's own thread.
  std::vector<uint32_t> types = Types(Messages().arrival, deviceId);
  ASSERT_EQ(types.size(), 2u);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{kModemType, kDiagType}));
  for (const HostMessage& message : hostMessages) {
    EXPECT_EQ(message.message, Messages().arrival);
    EXPECT_EQ(message.thread, hostThread_);
  }

  // One callback per interface, on a thread of the library.
  const auto calls = CallbackCalls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> paths;
  bool sawModem = false;
  bool sawComPort = false;
  for (const CallbackCall& call : calls) {
    const NotifyRecord& record = call.record;
    EXPECT_EQ(call.object, kClientObject);
    EXPECT_NE(call.thread, hostThread_);
    EXPECT_EQ(record.deviceId, deviceId);
    EXPECT_EQ(record.reserved0, 0);
    EXPECT_EQ(record.reserved1, 0u);
    EXPECT_EQ(record.eventType, PLX_EVENT_ARRIVAL);
    EXPECT_EQ(record.firstWord, 0u);
    EXPECT_STREQ(record.productText, "P1 Phone");
    EXPECT_STREQ(record.pidText, "pid_61fe");
    std::string path(record.devicePath, strnlen(record.devicePath, sizeof record.devicePath));
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(path, lower);
    EXPECT_NE(path.find("vid_f1a0&pid_61fe"), std::string::npos) << path;
    paths.insert(path);
    if (SameGuid(record.interfaceClass, kModemClass)) {
      sawModem = true;
      EXPECT_NE(path.find("mi_01"), std::string::npos) << path;
    } else if (SameGuid(record.interfaceClass, kComPortClass)) {
      sawComPort = true;
      EXPECT_NE(path.find("mi_00"), std::string::npos) << path;
    }
  }
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_TRUE(sawModem);
  EXPECT_TRUE(sawComPort);
  char returned[96];
  std::snprintf(returned, sizeof returned, "Callback returned, obj = (%#010x), f = (%#010x)",
                static_cast<unsigned>(kClientObject),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&RecordNotification)));
  EXPECT_EQ(CountLog(returned), 2) << LogText();
}

// Regression: the start posted the callback's registration while the "usb"
// thread sent its announcements of the phones already present; sent messages
// overtake posted ones, so a host that listens only through its callback
// missed them. Repeated, with every processor kept busy: it was a race.
TEST_F(DllHostTest, CallbackHearsEveryPhonePresentAtTheStart) {
  SKIP_UNLESS_LAB();
  constexpr size_t kInterfacesPresent = 4;  // two P1 phones, a modem and a diag port each
  constexpr int kRounds = 20;
  LoadLab(plx::test::TwoModeLab(kMarkerModel, R"({ "port": "0.1", "model": "Marker" },
                                 { "port": "0.3", "model": "P1", "mode": 2 },
                                 { "port": "0.4", "model": "P1", "mode": 2 })"));
  ProcessorLoad load;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::lock_guard<std::mutex> lock(callbackLock);
      callbackCalls.clear();
    }
    StartParams params = {};  // no host window: the callback is all it hears
    params.clientObject = kClientObject;
    params.callback = &RecordNotification;
    ASSERT_EQ(Call(OP_START, &params), PLX_RESULT_OK);
    // Past the last class of the start's walk, every present phone has been
    // announced.
    ASSERT_TRUE(WaitFor([&] { return LogContains(kLastClassEnumerated); })) << LogText();
    const auto calls = CallbackCalls();
    ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
    MarkLog();

    ASSERT_EQ(calls.size(), kInterfacesPresent) << "round " << round;
    std::set<std::string> paths;
    for (const CallbackCall& call : calls) {
      EXPECT_EQ(call.record.eventType, PLX_EVENT_ARRIVAL);
      EXPECT_STREQ(call.record.pidText, "pid_61fe");
      paths.insert(call.record.devicePath);
    }
    EXPECT_EQ(paths.size(), kInterfacesPresent) << "round " << round;
  }
}

TEST_F(DllHostTest, UnpluggedPhoneIsRemovedFromTheHostWindowAndTheCallback) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);
  ASSERT_EQ(dll_->lab().unplug(kPort), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().removal, 2)) << LogText();
  ASSERT_TRUE(WaitForCallbacks(4)) << LogText();
  std::vector<uint32_t> removed = Types(Messages().removal, deviceId);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint32_t>{kModemType, kDiagType}));
  const auto calls = CallbackCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(calls[i].record.eventType, PLX_EVENT_REMOVAL);
    EXPECT_EQ(calls[i].record.deviceId, deviceId);
  }
  // The session goes with its last interface.
  DeviceStrings strings = {};
  EXPECT_TRUE(WaitFor([&] { return Strings(deviceId, strings) == PLX_RESULT_NO_DEVICE; }));
}

TEST_F(DllHostTest, DeviceStringsAndDeviceInfoDescribeThePhone) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);

  DeviceStrings strings;
  std::memset(&strings, 0x5A, sizeof strings);
  ASSERT_EQ(Strings(deviceId, strings), PLX_RESULT_OK);
  EXPECT_EQ(strings.result, PLX_RESULT_OK);
  EXPECT_STREQ(strings.productText, "P1 Phone");
  EXPECT_STREQ(strings.pidText, "pid_61fe");
  EXPECT_NE(std::string(strings.pathText).find("vid_f1a0&pid_61fe"), std::string::npos)
      << strings.pathText;

  DeviceRequest request = {deviceId};
  DeviceInfo info;
  std::memset(&info, 0x5A, sizeof info);
  uint32_t capacity = 0;
  info.capacity = &capacity;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_CAPACITY);
  EXPECT_EQ(info.result, PLX_RESULT_CAPACITY);
  capacity = 0xFFFF;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  EXPECT_EQ(info.result, PLX_RESULT_OK);
  // The configuration descriptor, two interfaces with two endpoints each.
  const uint32_t total = capacity;
  EXPECT_EQ(total, 9u + 2 * (9u + 2 * 7u));
  capacity = total - 1;
  EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_CAPACITY);
  capacity = total;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  EXPECT_EQ(capacity, total);
  EXPECT_STREQ(info.serialNumber, "P1SERIAL");
  EXPECT_STREQ(info.manufacturer, "Halvex");
  EXPECT_STREQ(info.product, "P1 Phone");
  EXPECT_STREQ(info.networkAddress, "");

  // The interfaces in the session's order, which is the order of arrival.
  const std::vector<uint32_t> arrived = Types(Messages().arrival, deviceId);
  ASSERT_EQ(arrived.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const bool modem = arrived[i] == kModemType;
    EXPECT_EQ(info.interfaces[i].interfaceNumber, modem ? 1u : 0u) << i;
    EXPECT_STREQ(info.interfaces[i].interfaceString, modem ? "Modem" : "Diag") << i;
  }
  for (int i = 2; i < PLX_DEVICE_INFO_INTERFACES; ++i) {
    EXPECT_EQ(info.interfaces[i].interfaceNumber, 0xFFFFFFFFu) << i;
    EXPECT_EQ(info.interfaces[i].interfaceString[0], 0) << i;
  }

  // Device IDs from 1000 on are refused; unknown ones are not found.
  DeviceRequest big = {1000};
  EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &big, &info), PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(Strings(static_cast<uint16_t>(deviceId + 1), strings), PLX_RESULT_NO_DEVICE);
}

TEST_F(DllHostTest, SerialPortIsWrittenAndReadThroughTheEntry) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);

  uint8_t ping[] = {'p', 'i', 'n', 'g', 0x00, 0x7E};
  InterfaceIORequest write = {deviceId, {}, ping, sizeof ping, 1000, kDiagType};
  ResultRecord result = {0xDEAD};
  ASSERT_EQ(Call(OP_WRITE_INTERFACE, &write, &result), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(result.result, PLX_RESULT_OK);
  EXPECT_EQ(write.length, sizeof ping);
  uint8_t got[16] = {};
  uint32_t size = sizeof got;
  ASSERT_EQ(dll_->lab().received(kPort, kDiagUsbInterface, got, &size), PLX_LAB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), size),
            std::string(reinterpret_cast<char*>(ping), sizeof ping));

  const uint8_t pong[] = {'p', 'o', 'n', 'g', 0xFF};
  ASSERT_EQ(dll_->lab().respond(kPort, kDiagUsbInterface, pong, sizeof pong), PLX_LAB_OK);
  uint8_t buffer[32] = {};
  InterfaceIORequest read = {deviceId, {}, buffer, sizeof buffer, 1000, kDiagType};
  ASSERT_EQ(Call(OP_READ_INTERFACE, &read, &result), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read.length),
            std::string(reinterpret_cast<const char*>(pong), sizeof pong));

  // Type 0 is refused; a type the phone does not serve finds no interface.
  InterfaceIORequest none = {deviceId, {}, buffer, sizeof buffer, 1000, 0};
  EXPECT_EQ(Call(OP_READ_INTERFACE, &none), PLX_RESULT_NO_INTERFACE_TYPE);
  InterfaceIORequest adb = {deviceId, {}, buffer, sizeof buffer, 1000, 23};
  EXPECT_EQ(Call(OP_READ_INTERFACE, &adb), PLX_RESULT_NO_DEVICE);
}

// The ADB driver's pipes and WinUSB's (the lab's winusb.dll) through the
// entry: a connection request, "getvar:", a read that times out, and WinUSB
// missing at first and loaded for a later phone.
TEST_F(DllHostTest, AdbAndFastbootPhonesExchangeBytesThroughTheEntry) {
  SKIP_UNLESS_LAB();
  std::string lab = plx::test::AdbLab();
  lab.insert(1, R"("winUsb": false, )");
  LoadLab(lab);
  // Not StartWithCallback: this machine has no interface of the class it waits for.
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 3)) << LogText();
  const auto exchange = [&](uint16_t device, uint32_t type, std::string bytes, std::string* reply,
                            uint32_t timeoutMs) {
    InterfaceIORequest write = {
        device, {},  reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
        1000,   type};
    const uint32_t written = Call(OP_WRITE_INTERFACE, &write);
    if (written != PLX_RESULT_OK) return written;
    char buffer[256] = {};
    InterfaceIORequest read = {device,        {},        reinterpret_cast<uint8_t*>(buffer),
                               sizeof buffer, timeoutMs, type};
    const uint32_t result = Call(OP_READ_INTERFACE, &read);
    if (result == PLX_RESULT_OK) reply->assign(buffer, read.length);
    return result;
  };
  std::string reply;
  // A1 (device 0): the header of a connection request alone gets no answer yet.
  std::string header = "CNXN";
  header += std::string("\x00\x00\x00\x01\x00\x10\x00\x00\x07\x00\x00\x00", 12);
  header += std::string("\x32\x02\x00\x00\xBC\xB1\xA7\xB1", 8);
  EXPECT_EQ(exchange(0, 23, header, &reply, 50), 10u) << LogText();
  EXPECT_EQ(exchange(0, 23, std::string("host::\0", 7), &reply, 1000), PLX_RESULT_OK);
  EXPECT_EQ(reply.substr(0, 4), "CNXN");
  // F1 (device 1) over the ADB driver; W1 (device 2) without WinUSB.
  EXPECT_EQ(exchange(1, 28, "getvar:version", &reply, 1000), PLX_RESULT_OK);
  EXPECT_EQ(reply, "OKAY0.4");
  EXPECT_EQ(exchange(2, 28, "getvar:version", &reply, 1000), 8u);
  ASSERT_EQ(dll_->lab().setWinUsb(1), PLX_LAB_OK);
  ASSERT_EQ(dll_->lab().plug(plx::test::kSecondWinUsbPort, "W2", -1, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 4)) << LogText();
  EXPECT_EQ(exchange(3, 28, "getvar:serialno", &reply, 1000), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(reply, "OKAYW2SERIAL");
  EXPECT_EQ(exchange(3, 28, "getvar:nothing", &reply, 1000), PLX_RESULT_OK);
  EXPECT_EQ(reply, "FAILunknown variable");
}

TEST_F(DllHostTest, AtSwitchReenumeratesThePhoneUnderTheSameId) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);

  SwitchRequest request = {deviceId, {}, 5};
  ResultRecord result = {0xDEAD};
  ASSERT_EQ(Call(OP_SWITCH, &request, &result), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(result.result, PLX_RESULT_OK);
  ASSERT_EQ(dll_->lab().waitIdle(kWaitMs), PLX_LAB_OK);
  // Both interfaces of mode 2 leave; the modem of mode 5 comes back.
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 3)) << LogText();
  std::vector<uint32_t> removed = Types(Messages().removal, deviceId);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint32_t>{kModemType, kDiagType}));
  const auto arrivals = Received(Messages().arrival);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[2].wParam, deviceId);
  EXPECT_EQ(static_cast<uint32_t>(arrivals[2].lParam), kModemType);
  // The removals came before the new arrival.
  size_t lastRemoval = 0;
  size_t newArrival = 0;
  for (size_t i = 0; i < hostMessages.size(); ++i) {
    if (hostMessages[i].message == Messages().removal) lastRemoval = i;
    if (hostMessages[i].message == Messages().arrival) newArrival = i;
  }
  EXPECT_LT(lastRemoval, newArrival);

  ASSERT_TRUE(WaitForCallbacks(5)) << LogText();
  const auto calls = CallbackCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].record.eventType, PLX_EVENT_REMOVAL);
  EXPECT_EQ(calls[3].record.eventType, PLX_EVENT_REMOVAL);
  EXPECT_EQ(calls[4].record.eventType, PLX_EVENT_ARRIVAL);
  EXPECT_EQ(calls[4].record.deviceId, deviceId);
  EXPECT_STREQ(calls[4].record.pidText, "pid_6205");

  DeviceStrings strings = {};
  ASSERT_EQ(Strings(deviceId, strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_6205");
  EXPECT_STREQ(strings.productText, "P1 Phone");
}

TEST_F(DllHostTest, StopEndsTheLibraryCleanlyAndAStartAfterItWorks) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);

  MarkLog();
  ResultRecord result = {0xDEAD};
  ASSERT_EQ(Call(OP_STOP, nullptr, &result), PLX_RESULT_OK);
  EXPECT_EQ(result.result, PLX_RESULT_OK);
  // Every thread that the start made has ended.
  EXPECT_TRUE(NewThreads(threadsBeforeStart_, ProcessThreads()).empty());
  EXPECT_EQ(CountLog("(gc) exited normally"), 1) << LogText();
  EXPECT_EQ(CountLog("(notification) exited normally"), 1) << LogText();
  EXPECT_EQ(CountLog("(usb) exited normally"), 1) << LogText();
  EXPECT_EQ(CountLog("ThreadMgr cleaned up"), 1) << LogText();
  // The sessions went with the stop.
  DeviceStrings strings = {};
  EXPECT_EQ(Strings(deviceId, strings), PLX_RESULT_NO_DEVICE);
  EXPECT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(CountLog("ThreadMgr cleaned up"), 1) << LogText();

  // A new start announces the phone that is still plugged.
  hostMessages.clear();
  {
    std::lock_guard<std::mutex> lock(callbackLock);
    callbackCalls.clear();
  }
  ASSERT_EQ(Start(nullptr), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 2)) << LogText();
  std::vector<uint32_t> types = Types(Messages().arrival, deviceId);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{kModemType, kDiagType}));
  ASSERT_EQ(Strings(deviceId, strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_61fe");
}

TEST_F(DllHostTest, OnlyInterfaceMessagesReachTheHostWindow) {
  SKIP_UNLESS_LAB();
  LoadLab(kTwoModeLab);
  StartWithCallback();
  const uint16_t deviceId = PlugAndWait();
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);
  ASSERT_EQ(dll_->lab().unplug(kPort), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().removal, 2)) << LogText();
  // The GC message of the last removal goes to the library's own windows.
  EXPECT_TRUE(WaitFor([&] { return LogContains("Reap!"); })) << LogText();
  Pump([] { return false; }, 100);
  for (const HostMessage& message : hostMessages) {
    EXPECT_TRUE(message.message == Messages().arrival || message.message == Messages().removal)
        << message.message;
  }
  EXPECT_EQ(hostMessages.size(), 4u);
}

// Regression: the lab's timeline thread, started by a mode switch, outlived
// FreeLibrary and stayed blocked inside the unmapped image.
// A host callback that raises as the host's compiler raises: a structured
// exception, or a C++ throw of a compiler whose runtime raises it as one
// (0xE06D7363 with the thrown object's description). Raises on the first
// call only, records the later ones.
struct RaisedException {
  DWORD code;
  std::vector<ULONG_PTR> arguments;
};
RaisedException toRaise;
std::atomic<int> raisesLeft{0};

void __stdcall RaiseOnce(uintptr_t object, const NotifyRecord* record) {
  if (raisesLeft.fetch_sub(1) > 0) {
    ::RaiseException(toRaise.code, 0, static_cast<DWORD>(toRaise.arguments.size()),
                     toRaise.arguments.empty() ? nullptr : toRaise.arguments.data());
  }
  RecordNotification(object, record);
}

std::string CallbackLine(const char* what, ClientCallback callback) {
  char line[96];
  std::snprintf(line, sizeof line, "Callback %s, obj = (%#010x), f = (%#010x)", what,
                static_cast<unsigned>(kClientObject),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  return line;
}

TEST_F(DllHostTest, ExceptionRaisedByACallbackIsLoggedAndTheNextCallbackRuns) {
  SKIP_UNLESS_LAB();
  constexpr ULONG_PTR kCppMagic = 0x19930520;
  static int thrown = 7;
  const struct {
    RaisedException raised;
    const char* line;
  } cases[] = {
      {{0xE0000001, {}}, "Callback raised exception (0xe0000001)"},
      {{0xE06D7363, {kCppMagic, reinterpret_cast<ULONG_PTR>(&thrown), 0}},
       "Callback raised exception (0xe06d7363)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    toRaise = c.raised;
    raisesLeft = 1;
    {
      std::lock_guard<std::mutex> lock(callbackLock);
      callbackCalls.clear();
    }
    LoadLab(kTwoModeLab);
    MarkLog();
    ASSERT_EQ(Start(&RaiseOnce), PLX_RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return LogContains(CallbackLine("added", &RaiseOnce)); }));
    ASSERT_TRUE(WaitFor([&] { return LogContains(kLastClassEnumerated); })) << LogText();
    ASSERT_EQ(dll_->lab().plug(kPort, "P1", 2, nullptr), PLX_LAB_OK);
    // The first interface's callback raised; the second one's still ran.
    ASSERT_TRUE(WaitForCallbacks(1)) << LogText();
    ASSERT_TRUE(WaitFor([&] { return LogContains(c.line); })) << LogText();
    EXPECT_EQ(CountLog(c.line), 1) << LogText();
    EXPECT_EQ(CountLog(CallbackLine("returned", &RaiseOnce)), 1) << LogText();
    for (const std::string& line : LogLines()) {
      if (LineText(line) != c.line) continue;
      EXPECT_NE(line.find("|0|E] thread+"), std::string::npos) << line;
    }
    // The window's lock was let go: the thread ends as it should.
    ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
    EXPECT_EQ(CountLog("(notification) exited normally"), 1) << LogText();
  }
}

// A host callback that does not return until the test lets it.
HANDLE holdRelease = nullptr;
std::atomic<int> holdEntered{0};
void __stdcall HoldFirst(uintptr_t object, const NotifyRecord* record) {
  if (holdEntered.fetch_add(1) == 0) {
    ::WaitForSingleObject(holdRelease, INFINITE);
    return;
  }
  RecordNotification(object, record);
}

// Windows cannot stop a thread safely from outside, so the library leaves
// the held one to end by itself; it must then act on nothing.
TEST_F(DllHostTest, StopWhileACallbackDoesNotReturnLeavesTheThreadToEndWithoutATrace) {
  SKIP_UNLESS_LAB();
  holdRelease = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  holdEntered = 0;
  LoadLab(kTwoModeLab);
  ASSERT_EQ(Start(&HoldFirst), PLX_RESULT_OK);
  const std::set<DWORD> before = threadsBeforeStart_;
  ASSERT_TRUE(WaitFor([&] { return LogContains(CallbackLine("added", &HoldFirst)); }));
  ASSERT_TRUE(WaitFor([&] { return LogContains(kLastClassEnumerated); })) << LogText();
  // The lab delivers the plug on this thread and waits for the "usb" thread,
  // which waits for the callback.
  std::thread plug([] { dll_->lab().plug(kPort, "P1", 2, nullptr); });
  ASSERT_TRUE(WaitFor([&] { return holdEntered > 0; }));

  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  int forced = 0;
  for (const std::string& line : LogLines()) {
    forced += LineText(line).rfind("Force thread termination, id = (0x", 0) == 0;
  }
  EXPECT_GE(forced, 1) << LogText();

  // A later start works while the old threads are still held.
  ASSERT_EQ(Start(&HoldFirst), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForCallbacks(2)) << LogText();  // the present phone, announced anew
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(CountLog("(notification) exited normally"), 1) << LogText();

  MarkLog();
  ::SetEvent(holdRelease);
  plug.join();
  // The held threads end, and nothing of them is left or logged.
  EXPECT_TRUE(WaitFor([&] { return NewThreads(before, ProcessThreads()).empty(); }));
  EXPECT_EQ(CallbackCalls().size(), 2u);
  EXPECT_EQ(LogText(), "");
  ::CloseHandle(holdRelease);
}

// A thread that the stop gave up on still runs the library's code when it
// gets control back: a host that stops and then unloads the library, as it
// should, must not pull that code from under it.
TEST_F(DllHostTest, UnloadAfterAStopThatGaveUpOnAThreadLetsTheThreadEndInTheLibrary) {
  SKIP_UNLESS_LAB();
  holdRelease = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  holdEntered = 0;
  const std::set<DWORD> before = ProcessThreads();
  LoadedDll other;
  ASSERT_TRUE(other.Load()) << other.error();
  const auto call = other.entry();
  // A phone present at the start, announced on the "usb" thread.
  const std::string lab =
      plx::test::TwoModeLab("", R"({ "port": "0.3", "model": "P1", "mode": 2 })");
  ASSERT_EQ(other.lab().loadText(lab.c_str()), PLX_LAB_OK);
  StartParams params = {};
  params.hostWindow = reinterpret_cast<uintptr_t>(window_);
  params.clientObject = kClientObject;
  params.callback = &HoldFirst;
  ASSERT_EQ(call(OP_START, &params, nullptr), PLX_RESULT_OK);
  ASSERT_TRUE(WaitFor([&] { return holdEntered > 0; }));
  ASSERT_EQ(call(OP_STOP, nullptr, nullptr), PLX_RESULT_OK);

  other.Unload();
  ::SetEvent(holdRelease);
  // The held callback returns into the library, which ends its threads.
  EXPECT_TRUE(WaitFor([&] { return NewThreads(before, ProcessThreads()).empty(); }));
  other.Unload();  // its files, which the library's last thread kept in use
  ::CloseHandle(holdRelease);
}

TEST_F(DllHostTest, UnloadingTheLabDllAfterAModeSwitchLeavesNoThreadInIt) {
  SKIP_UNLESS_LAB();
  // A copy of its own, so that this suite's DLL stays loaded.
  const std::set<DWORD> before = ProcessThreads();
  LoadedDll other;
  ASSERT_TRUE(other.Load()) << other.error();
  const auto call = other.entry();
  ASSERT_EQ(other.lab().loadText(kTwoModeLab.c_str()), PLX_LAB_OK);
  StartParams params = {};
  params.hostWindow = reinterpret_cast<uintptr_t>(window_);
  ASSERT_EQ(call(OP_START, &params, nullptr), PLX_RESULT_OK);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFileText(other.LogPath()).find(kLastClassEnumerated) != std::string::npos;
  }));
  ASSERT_EQ(other.lab().plug(kPort, "P1", 2, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 2));
  SwitchRequest request = {static_cast<uint16_t>(hostMessages[0].wParam), {}, 5};
  ASSERT_EQ(call(OP_SWITCH, &request, nullptr), PLX_RESULT_OK);
  ASSERT_EQ(other.lab().waitIdle(kWaitMs), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 3));
  ASSERT_EQ(call(OP_STOP, nullptr, nullptr), PLX_RESULT_OK);

  other.Unload();
  EXPECT_TRUE(NewThreads(before, ProcessThreads()).empty());
}

// ---- Phones that arrive as a disk or a still-image device ---------------------

// "D" arrives as a disk, "DS" as a disk with the switch driver on the device,
// "I" as a still-image device; each switches into mode 5, the P1's modem.
std::string StorageModel(const char* name, const char* pid, const char* storage,
                         const char* deviceFunction = "") {
  return std::string(R"({ "name": ")") + name +
         R"(", "vendorId": "f1a0", "product": "Storage Phone", "serial": ")" + name +
         R"(1", "leaveDelayMs": 20, "switchDelayMs": 50, "modes": [
           { "mode": 2, "productId": ")" +
         pid + "\", " + deviceFunction + R"("interfaces": [ )" + storage + R"( ] },
           { "mode": 5, "productId": "6205", "interfaces": [
             { "number": 0, "class": "02", "text": "Modem", "driver": "serial",
               "classes": ["modem"], "endpoints": [ { "address": "82" }, { "address": "02" } ] }
           ] } ] })";
}
constexpr char kDisk[] = R"({ "number": 0, "class": "08", "subclass": "06", "protocol": "50",
    "driver": "disk", "classes": ["disk"], "endpoints": [ { "address": "85" }, { "address": "06" } ] })";
constexpr char kImage[] = R"({ "number": 0, "class": "06", "driver": "image", "classes": ["image"],
    "endpoints": [ { "address": "85" }, { "address": "06" } ] })";
constexpr char kSwitchFunction[] =
    R"("deviceFunction": { "driver": "switch", "service": "hvxswitch", "classes": ["switch"] }, )";
constexpr uint32_t kDiskType = 18;
constexpr uint32_t kStillImageType = 20;
constexpr int kNoService = -1;

std::string StorageLab() {
  const std::string models = std::string(kMarkerModel) + ",\n" + StorageModel("D", "6402", kDisk) +
                             ",\n" + StorageModel("DS", "6412", kDisk, kSwitchFunction) + ",\n" +
                             StorageModel("I", "6422", kImage);
  return plx::test::TwoModeLab(models, R"({ "port": "0.1", "model": "Marker" })");
}

struct StorageRoute {
  const char* name;
  const char* model;
  uint32_t storageType;
  uint32_t windowsMajor;
  int service;  // PLX_LAB_SERVICE_*, or kNoService
  uint32_t serviceStatus;
  uint32_t serviceRequests;
  const char* line;
};

void PrintTo(const StorageRoute& route, std::ostream* out) { *out << route.name; }

const StorageRoute kStorageRoutes[] = {
    {"SwitchDriver", "DS", kDiskType, 6, kNoService, 0, 0, "HVXSWITCH, error = (0)"},
    {"Service", "D", kDiskType, 6, PLX_LAB_SERVICE_SWITCH, 0, 1,
     "SwitchUsingService - receive data succeed(300 bytes received)"},
    {"ScsiBeforeVista", "D", kDiskType, 5, PLX_LAB_SERVICE_SWITCH, 0, 0,
     "SCSI pass-thru switch, error = (0)"},
    {"ServiceFailingStatus", "D", kDiskType, 6, PLX_LAB_SERVICE_STATUS, 4, 1,
     "SwitchUsingService - service MSD switch failed(4)"},
    {"ServiceAbsent", "D", kDiskType, 6, kNoService, 0, 0,
     "SwitchUsingService - Connect server error (10061)"},
    {"Imaging", "I", kStillImageType, 6, kNoService, 0, 0, "Imaging switch, error = (0)"},
};

class DllStorageTest : public DllHostTest, public ::testing::WithParamInterface<StorageRoute> {
 protected:
  void SetUp() override {
    portLock_ = std::make_unique<plx::test::ServicePortLock>();
    DllHostTest::SetUp();
  }
  void TearDown() override {
    if (dll_->isLab()) dll_->lab().stopService();
    DllHostTest::TearDown();
    portLock_.reset();
  }

  // The lock makes the test processes take turns on the port; a port still
  // taken is another program's. kNoService takes it and lets it go, to show
  // that nothing listens there.
  int StartService(int behaviour, uint32_t status) {
    const int as = behaviour == kNoService ? PLX_LAB_SERVICE_SWITCH : behaviour;
    int started = dll_->lab().startService(as, status);
    for (int i = 0; i < 100 && started == PLX_LAB_E_PORT_IN_USE; ++i) {
      ::Sleep(50);
      started = dll_->lab().startService(as, status);
    }
    if (started == PLX_LAB_OK && behaviour == kNoService) dll_->lab().stopService();
    return started;
  }

  // A storage phone plugged and announced with its one type; its device ID.
  uint16_t PlugStorage(const char* model, uint32_t type) {
    EXPECT_EQ(dll_->lab().plug(kPort, model, 2, nullptr), PLX_LAB_OK);
    EXPECT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
    const auto arrivals = Received(Messages().arrival);
    if (arrivals.empty()) return PLX_NO_DEVICE_ID;
    EXPECT_EQ(static_cast<uint32_t>(arrivals[0].lParam), type);
    return static_cast<uint16_t>(arrivals[0].wParam);
  }

  std::unique_ptr<plx::test::ServicePortLock> portLock_;  // held from SetUp to TearDown
};

#define SKIP_IF_PORT_TAKEN(started)                                                          \
  if ((started) == PLX_LAB_E_PORT_IN_USE)                                                    \
  GTEST_SKIP() << "127.0.0.1 port 12000 is taken by another program: the switching service " \
                  "cannot be started or shown absent"

TEST_P(DllStorageTest, StoragePhoneComesBackWithItsModemUnderTheSameId) {
  SKIP_UNLESS_LAB();
  const StorageRoute& route = GetParam();
  LoadLab(StorageLab());
  ASSERT_EQ(dll_->lab().setWindowsVersion(route.windowsMajor, 1), PLX_LAB_OK);
  const int started = StartService(route.service, route.serviceStatus);
  SKIP_IF_PORT_TAKEN(started);
  ASSERT_EQ(started, PLX_LAB_OK);
  StartWithCallback();
  const uint16_t deviceId = PlugStorage(route.model, route.storageType);
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);

  SwitchRequest request = {deviceId, {}, 5};
  ASSERT_EQ(Call(OP_SWITCH, &request), PLX_RESULT_OK) << LogText();
  ASSERT_EQ(dll_->lab().waitIdle(kWaitMs), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 2)) << LogText();
  EXPECT_EQ(Types(Messages().removal, deviceId), std::vector<uint32_t>{route.storageType});
  EXPECT_EQ(Types(Messages().arrival, deviceId),
            (std::vector<uint32_t>{route.storageType, kModemType}));
  EXPECT_TRUE(LogContains(route.line)) << LogText();
  uint32_t requests = 0;
  ASSERT_EQ(dll_->lab().serviceRequests(&requests), PLX_LAB_OK);
  EXPECT_EQ(requests, route.serviceRequests);
}

INSTANTIATE_TEST_SUITE_P(Routes, DllStorageTest, ::testing::ValuesIn(kStorageRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// No bytes move over a disk; pulled, the phone's session is reaped and its
// ID answers nothing.
TEST_F(DllStorageTest, DiskRefusesTransfersAndItsPhoneIsReapedWhenPulled) {
  SKIP_UNLESS_LAB();
  LoadLab(StorageLab());
  StartWithCallback();
  const uint16_t deviceId = PlugStorage("D", kDiskType);
  ASSERT_NE(deviceId, PLX_NO_DEVICE_ID);
  for (const int32_t opcode : {OP_WRITE_INTERFACE, OP_READ_INTERFACE}) {
    uint8_t bytes[4] = {'A', 'T', '\r'};
    InterfaceIORequest io = {deviceId, {}, bytes, sizeof bytes, 500, kDiskType};
    EXPECT_EQ(Call(opcode, &io), 3u) << opcode;
    EXPECT_EQ(io.length, 0u) << opcode;
  }
  ASSERT_EQ(dll_->lab().unplug(kPort), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().removal, 1)) << LogText();
  ASSERT_TRUE(WaitFor([&] { return LogContains("Session deleted"); })) << LogText();
  DeviceStrings strings = {};
  EXPECT_EQ(Strings(deviceId, strings), PLX_RESULT_NO_DEVICE);
}

// A switch held up by a service that never answers leaves another phone's
// calls from another thread free.
TEST_F(DllStorageTest, SwitchHeldByTheServiceLeavesAnotherPhoneFree) {
  SKIP_UNLESS_LAB();
  LoadLab(StorageLab());
  const int started = StartService(PLX_LAB_SERVICE_SILENT, 0);
  SKIP_IF_PORT_TAKEN(started);
  ASSERT_EQ(started, PLX_LAB_OK);
  StartWithCallback();
  const uint16_t disk = PlugStorage("D", kDiskType);
  ASSERT_EQ(dll_->lab().plug("0.4", "P1", 2, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 3)) << LogText();
  const uint16_t other = static_cast<uint16_t>(Received(Messages().arrival)[2].wParam);
  ASSERT_NE(other, disk);

  std::atomic<bool> switchDone{false};
  std::thread switcher([&] {
    SwitchRequest request = {disk, {}, 5};
    Call(OP_SWITCH, &request);
    switchDone = true;
  });
  uint32_t requests = 0;
  for (int i = 0; i < 500 && requests == 0; ++i) {
    dll_->lab().serviceRequests(&requests);
    if (requests == 0) ::Sleep(5);
  }
  bool allOk = requests == 1;
  std::thread user([&] {
    for (int round = 0; round < 5; ++round) {
      DeviceStrings strings = {};
      allOk = allOk && Strings(other, strings) == PLX_RESULT_OK;
    }
  });
  user.join();
  const bool beforeSwitch = !switchDone;
  switcher.join();
  EXPECT_TRUE(allOk);
  EXPECT_TRUE(beforeSwitch) << "a call on another phone waited for the switch";
  EXPECT_TRUE(LogContains("SwitchUsingService - receive data failed(10060)")) << LogText();
}

// ---- Commands ---------------------------------------------------------------

// A phone whose boot port answers frames from its boot loader.
constexpr char kBootLab[] = R"({ "models": [
  { "name": "B1", "vendorId": "f1a0", "manufacturer": "Halvex", "product": "B1 Phone",
    "modes": [ { "mode": 6, "productId": "6300", "interfaces": [
      { "number": 0, "class": "ff", "text": "Halvex Boot Port", "driver": "boot",
        "classes": ["comport"] } ] } ] } ],
  "plugged": [ { "port": "0.3", "model": "B1", "mode": 6 } ] })";
constexpr char kBootCommands[] =
    "PING|0|0|1|PONG|1000|\r\nECHO|1|*|1|ECHO|1000|\r\nUNLOCK|1|16|1|OK|1000|\r\n";
constexpr uint32_t kBootType = 1002;

struct CommandReply {
  uint32_t result = 0;
  std::vector<uint8_t> data;
};

class DllCommandTest : public DllHostTest {
 protected:
  void SetUp() override {
    DllHostTest::SetUp();
    ASSERT_TRUE(WriteFileText(dll_->BootCommandsPath(), kBootCommands));
    ASSERT_TRUE(WriteFileText(dll_->SettingsPath(),
                              std::string(kSettings) +
                                  "Halvex Boot Port=1002\r\n"
                                  "[COMMAND_DB]\r\nBoot_Command=boot_commands.txt\r\n"));
  }
  void TearDown() override {
    DllHostTest::TearDown();
    WriteFileText(dll_->SettingsPath(), kSettings);
  }

  CommandReply Run(const char* name, const std::vector<uint8_t>& data = {}, uint32_t capacity = 64,
                   uint32_t type = kBootType) {
    CommandRequest request = {};
    request.deviceId = 0;
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = type;
    request.timeoutMs = -1;
    CommandReply reply;
    reply.data.resize(capacity);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data.data(), &length};
    reply.result = Call(OP_RUN_COMMAND, &request, &response);
    reply.data.resize(reply.result == PLX_RESULT_OK || reply.result == 28 ? length : 0);
    return reply;
  }
};

TEST_F(DllCommandTest, BootCommandsRunThroughTheEntry) {
  SKIP_UNLESS_LAB();
  LoadLab(kBootLab);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t result;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {"PING", {}, 0, {}},
      {"ECHO", {1, 2, 0x1E}, 0, {0x1E, 1, 2, 0x1E}},
      {"UNLOCK", std::vector<uint8_t>(16, 7), 28, {0x1E}},  // the loader answers "ERR"
      {"NOSUCH", {}, 17, {}},
  };
  for (const Case& c : cases) {
    const CommandReply reply = Run(c.name, c.data);
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.data, c.reply) << c.name;
  }
  // A reply cut short by the host's buffer is no whole frame.
  EXPECT_EQ(Run("ECHO", {1, 2, 3, 4, 5, 6, 7, 8}, 8).result, 15u);
}

// A port of a raw type: the command's name goes out as it is, and the
// loader's frame comes back unchanged.
TEST_F(DllCommandTest, RawTypeSendsTheNameAndGivesBackTheReplyAsItCame) {
  SKIP_UNLESS_LAB();
  ASSERT_TRUE(
      WriteFileText(dll_->SettingsPath(), std::string(kSettings) + "Halvex Boot Port=3\r\n"));
  LoadLab(kBootLab);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  const CommandReply reply = Run("\x02PING\x03", {}, 64, kModemType);
  EXPECT_EQ(reply.result, PLX_RESULT_OK) << LogText();
  EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "\x02PONG\x03");
}

TEST_F(DllCommandTest, ConcurrentCommandsOnOnePortEachGetTheirOwnReply) {
  SKIP_UNLESS_LAB();
  LoadLab(kBootLab);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  std::atomic<int> own{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> data = {static_cast<uint8_t>('a' + t),
                                           static_cast<uint8_t>('0' + i)};
        const CommandReply reply = Run("ECHO", data);
        if (reply.result == 0 && reply.data == std::vector<uint8_t>{0x1E, data[0], data[1]}) {
          ++own;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(own.load(), 12);
}

// Phones whose R3X interface carries the test commands: one on its bulk pipes
// in the R3X framing, one on the default pipe in the DADU framing.
std::string TestCommandLab(const char* subclass, const char* protocol, bool bulk) {
  const std::string endpoints =
      bulk ? R"("endpoints": [ { "address": "81" }, { "address": "01" } ], )" : "";
  return std::string(R"({ "models": [
  { "name": "T1", "vendorId": "f1a0", "modes": [ { "mode": 2, "productId": "6601", "interfaces": [
      { "number": 0, "class": "ff", "subclass": ")") +
         subclass + R"(", "protocol": ")" + protocol +
         R"(", "text": "Test Port", "driver": "r3x", "classes": ["r3x"], )" + endpoints +
         R"("testCommands": [ { "opcode": "0042", "reply": "AA BB" },
          { "opcode": "0043", "echo": true }, { "opcode": "0010", "reply": "01", "polls": 2 },
          { "opcode": "0011", "reply": "55", "error": true }, { "opcode": "0001" } ] } ] } ] } ],
  "plugged": [ { "port": "0.3", "model": "T1", "mode": 2 } ] })";
}
constexpr char kTestCommands[] =
    "GETVER|42|1|0|0|1000|\r\nECHO|43|1|0|0|1000|\r\nLATE|10|1|0|0|1000|\r\n"
    "ERRFLAG|11|1|0|0|1000|\r\nFLASH|1|0|0|0|1000|\r\n";
constexpr uint32_t kTestCommandType = 2;

struct TestCommandPath {
  const char* subclass;
  const char* protocol;
  bool bulk;
  uint32_t errorFlagResult;  // DADU reports the flag, R3X has none
};

class DllTestCommandTest : public DllHostTest {
 protected:
  void SetUp() override {
    DllHostTest::SetUp();
    ASSERT_TRUE(WriteFileText(dll_->TestCommandsPath(), kTestCommands));
    ASSERT_TRUE(WriteFileText(dll_->SettingsPath(),
                              std::string(kSettings) +
                                  "Test Port=2\r\n"
                                  "[COMMAND_DB]\r\nTest_Command=test_commands.txt\r\n"));
  }
  void TearDown() override {
    DllHostTest::TearDown();
    WriteFileText(dll_->SettingsPath(), kSettings);
  }

  void RunOn(const TestCommandPath& path) {
    LoadLab(TestCommandLab(path.subclass, path.protocol, path.bulk));
    ASSERT_EQ(Start(), PLX_RESULT_OK);
    ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
    struct Case {
      const char* name;
      std::vector<uint8_t> data;
      uint32_t result;
      std::vector<uint8_t> reply;
    };
    const Case cases[] = {
        {"GETVER", {}, 0, {0xAA, 0xBB}},
        {"ECHO", {1, 2, 3}, 0, {1, 2, 3}},
        {"LATE", {}, 0, {1}},
        {"ERRFLAG", {}, path.errorFlagResult, {0x55}},
    };
    for (const Case& c : cases) {
      const CommandReply reply = Run(c.name, c.data);
      EXPECT_EQ(reply.result, c.result) << c.name;
      EXPECT_EQ(reply.data, c.reply) << c.name;
    }
    // The switch request of mode 0 runs the FLASH command.
    SwitchRequest flash = {0, {}, 0};
    EXPECT_EQ(Call(OP_SWITCH, &flash), PLX_RESULT_OK) << LogText();
  }

  CommandReply Run(const char* name, const std::vector<uint8_t>& data = {},
                   uint32_t capacity = 64) {
    CommandRequest request = {};
    std::strncpy(request.commandName, name, sizeof request.commandName - 1);
    request.data = data.empty() ? nullptr : data.data();
    request.dataLength = static_cast<uint32_t>(data.size());
    request.interfaceType = kTestCommandType;
    request.timeoutMs = -1;
    CommandReply reply;
    reply.data.resize(capacity);
    uint32_t length = capacity;
    CommandResponse response = {0, reply.data.data(), &length};
    reply.result = Call(OP_RUN_COMMAND, &request, &response);
    reply.data.resize(reply.result == PLX_RESULT_OK || reply.result == 20 ? length : 0);
    return reply;
  }
};

TEST_F(DllTestCommandTest, TestCommandsRunOnTheBulkPathInTheR3xFraming) {
  SKIP_UNLESS_LAB();
  RunOn({"00", "00", true, 0});
}

TEST_F(DllTestCommandTest, TestCommandsRunOnTheControlPathInTheDaduFraming) {
  SKIP_UNLESS_LAB();
  RunOn({"03", "01", false, 20});
}

// A reply cut short by a small buffer leaves its tail on the bulk pipe; the
// tail never comes in front of a later reply, even when every later buffer
// is just the size of its reply.
TEST_F(DllTestCommandTest, TailOfAReplyCutShortSpoilsNoLaterReply) {
  SKIP_UNLESS_LAB();
  LoadLab(TestCommandLab("00", "00", true));
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  EXPECT_EQ(Run("ECHO", {1, 2, 3}, 10).result, 15u);
  for (uint8_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> data = {0x10, i, 0x03};
    const CommandReply reply = Run("ECHO", data, 11);
    EXPECT_EQ(reply.result, PLX_RESULT_OK) << LogText();
    EXPECT_EQ(reply.data, data);
  }
}

TEST_F(DllTestCommandTest, HostThreadsOnOneInterfaceEachGetTheirOwnReply) {
  SKIP_UNLESS_LAB();
  LoadLab(TestCommandLab("03", "01", false));
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  std::atomic<int> own{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> data = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        const CommandReply reply = Run("ECHO", data);
        if (reply.result == 0 && reply.data == data) ++own;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(own.load(), 12);
}

// Network phones whose services are real Windows sockets on loopback: an
// RNDIS phone at once, and one whose adapter the system lists only later.
constexpr char kLanLab[] = R"({ "models": [
  { "name": "N1", "vendorId": "f1a0", "product": "N1 Phone", "modes": [
    { "mode": 3, "productId": "7901", "interfaces": [
      { "number": 0, "class": "e0", "subclass": "01", "protocol": "03",
        "text": "Halvex Networking Interface", "driver": "network", "service": "rndis_halvex",
        "classes": ["ndis"],
        "network": { "services": [ { "port": 11002, "answers": "boot" },
                                   { "port": 11006, "answers": "echo" } ] } } ] } ] },
  { "name": "N2", "vendorId": "f1a0", "product": "N2 Phone", "modes": [
    { "mode": 3, "productId": "7902", "interfaces": [
      { "number": 0, "class": "e0", "subclass": "01", "protocol": "03",
        "text": "Halvex Networking Interface", "driver": "network", "service": "rndis_halvex",
        "classes": ["ndis"],
        "network": { "adapterDelayMs": 1000,
                     "services": [ { "port": 11006, "answers": "echo" } ] } } ] } ] } ] })";
constexpr uint32_t kLanEchoType = 3;
constexpr uint32_t kLanBootType = 1003;

class DllLanTest : public DllCommandTest {
 protected:
  void SetUp() override {
    DllCommandTest::SetUp();
    ASSERT_TRUE(WriteFileText(dll_->SettingsPath(),
                              std::string(kSettings) + "[DELAY_TIMER]\r\n0=200\r\n" +
                                  "[COMMAND_DB]\r\nBoot_Command=boot_commands.txt\r\n"));
  }

  uint32_t Echo(uint16_t device, std::string bytes, std::string* reply) {
    InterfaceIORequest write = {device,
                                {},
                                reinterpret_cast<uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()),
                                1000,
                                kLanEchoType};
    const uint32_t written = Call(OP_WRITE_INTERFACE, &write);
    if (written != PLX_RESULT_OK) return written;
    reply->clear();
    while (reply->size() < bytes.size()) {
      char buffer[256] = {};
      InterfaceIORequest read = {device,        {},   reinterpret_cast<uint8_t*>(buffer),
                                 sizeof buffer, 2000, kLanEchoType};
      const uint32_t result = Call(OP_READ_INTERFACE, &read);
      if (result != PLX_RESULT_OK) return result;
      reply->append(buffer, read.length);
    }
    return PLX_RESULT_OK;
  }

  std::string NetworkAddress(uint16_t device) {
    DeviceRequest request = {device};
    DeviceInfo info = {};
    uint32_t capacity = 4096;
    info.capacity = &capacity;
    EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
    return info.networkAddress;
  }

  std::string LabDeviceAddress(const char* port) {
    char host[32] = {};
    char device[32] = {};
    EXPECT_EQ(dll_->lab().networkAddresses(port, 0, host, device, sizeof host), PLX_LAB_OK);
    return device;
  }
};

TEST_F(DllLanTest, NetworkServicesCarryBytesAndCommandsThroughTheEntry) {
  SKIP_UNLESS_LAB();
  LoadLab(kLanLab);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(dll_->lab().plug("0.1", "N1", 3, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 2)) << LogText();
  EXPECT_EQ(Types(Messages().arrival, 0), (std::vector<uint32_t>{kLanBootType, kLanEchoType}));
  EXPECT_EQ(NetworkAddress(0), LabDeviceAddress("0.1"));
  std::string reply;
  EXPECT_EQ(Echo(0, "over a socket", &reply), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(reply, "over a socket");
  CommandRequest request = {};
  std::strncpy(request.commandName, "PING", sizeof request.commandName - 1);
  request.interfaceType = kLanBootType;
  request.timeoutMs = -1;
  uint8_t data[64] = {};
  uint32_t length = sizeof data;
  CommandResponse response = {0, data, &length};
  EXPECT_EQ(Call(OP_RUN_COMMAND, &request, &response), PLX_RESULT_OK) << LogText();
}

TEST_F(DllLanTest, LateAdapterIsAnnouncedByTheRestartAndItsPhonePulledEndsARead) {
  SKIP_UNLESS_LAB();
  LoadLab(kLanLab);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(dll_->lab().plug("0.2", "N2", 3, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  EXPECT_TRUE(LogContains("Failed to get host adaptor"));
  EXPECT_EQ(Types(Messages().arrival, 0), std::vector<uint32_t>{kLanEchoType});
  std::string reply;
  ASSERT_EQ(Echo(0, "late", &reply), PLX_RESULT_OK) << LogText();
  EXPECT_EQ(reply, "late");
  uint32_t result = 0;
  std::thread reader([&] {
    char buffer[16] = {};
    InterfaceIORequest read = {
        0, {}, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, 10000, kLanEchoType};
    result = Call(OP_READ_INTERFACE, &read);
  });
  ::Sleep(200);  // lets the read begin its wait; either way it must fail
  ASSERT_EQ(dll_->lab().unplug("0.2"), PLX_LAB_OK);
  reader.join();
  EXPECT_NE(result, PLX_RESULT_OK);
}

class DllQcCommandTest : public DllHostTest {
 protected:
  void SetUp() override {
    DllHostTest::SetUp();
    ASSERT_TRUE(WriteFileText(dll_->QcCommandsPath(), kQcCommands));
    ASSERT_TRUE(
        WriteFileText(dll_->SettingsPath(),
                      std::string(kSettings) + "[COMMAND_DB]\r\nQC_Command=qc_commands.txt\r\n"));
  }
  void TearDown() override {
    DllHostTest::TearDown();
    WriteFileText(dll_->SettingsPath(), kSettings);
  }
};

// QC commands on the phone's diagnostic firmware, through the real Win32
// message path: good replies, a command the phone does not know, one the
// database does not know, each reply fault (an event report after the reply
// and a reply in two reads still give the reply), and a phone that stays
// silent until the port's read gives up.
TEST_F(DllQcCommandTest, QcCommandsRunOnThePhonesDiagnosticFirmware) {
  SKIP_UNLESS_LAB();
  LoadLab(plx::test::TwoModeLab(std::string(kMarkerModel) + ",\n" + kQcModel,
                                R"({ "port": "0.1", "model": "Marker" })"));
  StartWithCallback();
  ASSERT_EQ(dll_->lab().plug(kPort, "Q1", 1, nullptr), PLX_LAB_OK);
  ASSERT_TRUE(WaitForMessages(Messages().arrival, 1)) << LogText();
  const uint16_t deviceId = static_cast<uint16_t>(Received(Messages().arrival)[0].wParam);

  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes data;
    uint32_t faults;  // PLX_LAB_DIAG_*
    uint32_t result;
    Bytes reply;
  };
  const Bytes status = {0x01, 0x00, 0x3C, 0x00, 0x00};
  const Case cases[] = {
      {"Status", {}, 0, 0, status},
      {"Loopback", {0x7E, 0x7D, 0x00}, 0, 0, {0x7E, 0x7D, 0x00}},
      {"Unknown", {}, 0, 23, {}},
      {"NoSuch", {}, 0, 6, {}},
      {"Status", {}, PLX_LAB_DIAG_BAD_CRC, 15, {}},
      {"Status", {}, PLX_LAB_DIAG_NO_FLAG, 15, {}},
      // The event report after the reply answers no request: it is dropped.
      {"Status", {}, PLX_LAB_DIAG_TWO_FRAMES, 0, status},
      {"Status", {}, PLX_LAB_DIAG_SILENT, 15, {}},
      {"Status", {}, 0, 0, status},
      // The rest of the reply comes in the next read, within the time-out.
      {"Status", {}, PLX_LAB_DIAG_SPLIT, 0, status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.faults));
    ASSERT_EQ(dll_->lab().clearFaults(kPort), PLX_LAB_OK);
    if (c.faults != 0) {
      ASSERT_EQ(dll_->lab().setFault(PLX_LAB_FAULT_DIAG_REPLY, kPort, -1, c.faults), PLX_LAB_OK);
    }
    CommandRequest request = {};
    request.deviceId = deviceId;
    std::strncpy(request.commandName, c.name, sizeof request.commandName - 1);
    request.data = c.data.empty() ? nullptr : c.data.data();
    request.dataLength = static_cast<uint32_t>(c.data.size());
    request.interfaceType = kDiagType;
    request.timeoutMs = -1;
    Bytes reply(256);
    uint32_t length = static_cast<uint32_t>(reply.size());
    CommandResponse response = {0xDEAD, reply.data(), &length};
    EXPECT_EQ(Call(OP_RUN_COMMAND, &request, &response), c.result) << LogText();
    EXPECT_EQ(response.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length), c.reply);
    }
  }
  EXPECT_TRUE(LogContains("CRC error when parsing response data")) << LogText();
  EXPECT_TRUE(LogContains("No response data")) << LogText();
}

}  // namespace
