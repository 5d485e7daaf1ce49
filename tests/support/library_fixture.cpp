#include "library_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/module_directory.h"
#include "core/supervisor.h"
#include "os/port.h"

namespace plx::test {
namespace fs = std::filesystem;

namespace {

// The host window of the tests only collects messages; nothing is dispatched.
class CollectingProcedure : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle window, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    return os::DefaultWindowProcedure(window, message, wParam, lParam);
  }
};
CollectingProcedure hostProcedure;

fs::path LogPath() { return fs::path(TestDirectory()) / "plx_core.log"; }

std::string ReadFrom(const fs::path& path, uintmax_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(static_cast<std::streamoff>(offset));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test process has its own directory; one that passed leaves nothing
// behind, one that failed keeps its settings and log for a look.
// The path is kept apart from TestDirectory's string, which is destroyed first.
const fs::path* directoryToRemove = nullptr;

void RemoveIfPassed() {
  const ::testing::UnitTest* run = ::testing::UnitTest::GetInstance();
  if (run == nullptr || !run->Passed()) return;
  std::error_code error;
  fs::remove_all(*directoryToRemove, error);
}

}  // namespace

const std::string& TestDirectory() {
  static const std::string directory = [] {
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path path = fs::temp_directory_path() /
                    ("plx_test_" + std::to_string(random()) + "_" + std::to_string(now));
    fs::create_directories(path);
    std::string text = path.string();
    text += static_cast<char>(fs::path::preferred_separator);
    SetModuleDirectoryForTesting(text);
    directoryToRemove = new fs::path(path);
    std::atexit(RemoveIfPassed);
    return text;
  }();
  return directory;
}

LogTail::LogTail() { Mark(); }

void LogTail::Mark() {
  std::error_code error;
  const uintmax_t size = fs::file_size(LogPath(), error);
  offset_ = error ? 0 : size;
}

std::vector<std::string> LogTail::Lines() const {
  const std::string text = ReadFrom(LogPath(), offset_);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string LineText(const std::string& line) {
  const size_t bracket = line.find("] ");
  const size_t colon = line.find(": ", bracket == std::string::npos ? 0 : bracket);
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

std::vector<std::string> LogTail::Matching(const std::string& text) const {
  std::vector<std::string> found;
  for (const std::string& line : Lines()) {
    if (LineText(line) == text) found.push_back(line);
  }
  return found;
}

int LogTail::Find(const std::string& text) const {
  const std::vector<std::string> lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (LineText(lines[i]) == text) return static_cast<int>(i);
  }
  return -1;
}

void WriteSettings(const std::string& text) {
  std::ofstream file(fs::path(TestDirectory()) / "plx_core.ini",
                     std::ios::binary | std::ios::trunc);
  file << text;
}

MemoryInterface::MemoryInterface(uint32_t type, std::string path) {
  m_eINTF = type;
  devicePath_ = std::move(path);
}

uint32_t MemoryInterface::WriteData(uint32_t, const uint8_t* data, uint32_t* length,
                                    uint32_t timeoutMs) {
  lastTimeout = timeoutMs;
  written.assign(reinterpret_cast<const char*>(data), *length);
  return kInterfaceOk;
}

uint32_t MemoryInterface::ReadData(uint32_t, uint8_t* buffer, uint32_t* length,
                                   uint32_t timeoutMs) {
  lastTimeout = timeoutMs;
  const uint32_t count = std::min<uint32_t>(*length, static_cast<uint32_t>(reply.size()));
  std::copy(reply.begin(), reply.begin() + count, buffer);
  *length = count;
  return kInterfaceOk;
}

TestSession::TestSession(uint16_t deviceId, uint32_t stamp, std::string key)
    : key_(std::move(key)) {
  deviceId_ = deviceId;
  stamp_ = stamp;
}

std::shared_ptr<CInterface> TestSession::GetInterface(uint32_t type) {
  for (auto& candidate : interfaces_) {
    if (candidate->IsType(type)) return candidate;
  }
  return nullptr;
}

std::shared_ptr<CInterface> TestSession::FindInterface(const std::string& path) {
  for (auto& candidate : interfaces_) {
    if (candidate->MatchesPath(path)) return candidate;
  }
  return nullptr;
}

std::vector<std::shared_ptr<CInterface>> TestSession::GetInterfaces() {
  return {interfaces_.begin(), interfaces_.end()};
}

void TestSession::SetTexts(std::string product, std::string pid, std::string path) {
  SetProductText(std::move(product));
  pid_ = std::move(pid);
  SetPathText(std::move(path));
}

std::shared_ptr<MemoryInterface> TestSession::AddInterface(uint32_t type, std::string path) {
  return AddInterface(std::make_shared<MemoryInterface>(type, std::move(path)));
}

std::shared_ptr<MemoryInterface> TestSession::AddInterface(
    std::shared_ptr<MemoryInterface> interface) {
  IndexPath(interface->GetDevicePath());
  interfaces_.push_back(std::move(interface));
  return interfaces_.back();
}

void LibraryTest::SetUp() {
  TestDirectory();
  WriteSettings("");
  log_.Mark();
}

void LibraryTest::TearDown() {
  HVXPLX_OnCall(OP_STOP, nullptr, nullptr);
  Supervisor::Instance().GetSessionMgr().Cleanup();
  if (hostWindow_ != 0) os::DestroyWindow(hostWindow_);
  hostWindow_ = 0;
}

uint32_t LibraryTest::Call(int32_t opcode, void* input, void* output) {
  return HVXPLX_OnCall(opcode, input, output);
}

uint32_t LibraryTest::Start(bool withHostWindow, uintptr_t object, ClientCallback callback) {
  if (withHostWindow && hostWindow_ == 0) hostWindow_ = os::CreateHiddenWindow(&hostProcedure);
  StartParams params = {};
  params.hostWindow = withHostWindow ? hostWindow_ : 0;
  params.clientObject = object;
  params.callback = callback;
  const uint32_t result = Call(OP_START, &params, nullptr);
  // The start does not wait for the worker windows; tests that send to them
  // do, as the library's own senders are those threads.
  for (const char* name : {"gc", "notification", "usb"}) {
    if (auto thread = Supervisor::Instance().GetThreadMgr().Find(name)) thread->GetWindow();
  }
  return result;
}

TestSession* LibraryTest::InsertSession(uint16_t deviceId, uint32_t stamp, std::string key) {
  auto session = std::make_shared<TestSession>(deviceId, stamp, std::move(key));
  TestSession* raw = session.get();
  Supervisor::Instance().GetSessionMgr().Insert(std::move(session));
  return raw;
}

}  // namespace plx::test
