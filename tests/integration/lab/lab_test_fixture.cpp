#include "lab_test_fixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/port.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

std::mutex callbackLock;
std::vector<NotifyRecord> callbackRecords;

void PLX_STDCALL RecordNotification(uintptr_t, const NotifyRecord* record) {
  std::lock_guard<std::mutex> lock(callbackLock);
  callbackRecords.push_back(*record);
}

}  // namespace

const std::string kTwoModeLab = TwoModeLab();

std::string ReadExample(const std::string& name) {
  std::ifstream file(std::string(PLX_SOURCE_DIR) + "/examples/labs/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void LabTest::SetUp() {
  LibraryTest::SetUp();
  std::lock_guard<std::mutex> lock(callbackLock);
  callbackRecords.clear();
  arrival_ = os::RegisterWindowMessage(PLX_MSG_INTERFACE_ARRIVAL);
  removal_ = os::RegisterWindowMessage(PLX_MSG_INTERFACE_REMOVAL);
}

void LabTest::TearDown() {
  LibraryTest::TearDown();
  plx_lab_load_default();
}

void LabTest::LoadLab(const std::string& json) {
  const int result = plx_lab_load_text(json.c_str());
  char error[512] = {};
  plx_lab_last_error(error, sizeof error);
  ASSERT_EQ(result, PLX_LAB_OK) << error;
}

void LabTest::StartLibrary(bool present) {
  log_.Mark();
  ASSERT_EQ(Start(true, 0x77, &RecordNotification), PLX_RESULT_OK);
  // The registration is posted; tests that count lines start after it.
  char added[96];
  std::snprintf(added, sizeof added, "Callback added, obj = (0x00000077), f = (%#010x)",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&RecordNotification)));
  for (int i = 0; i < 300 && log_.Find(added) < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DeviceList list = {};
  for (int i = 0; present && i < 1500; ++i) {
    if (Call(OPX_GET_DEVICES, nullptr, &list) == PLX_RESULT_OK &&
        (list.flags & PLX_DEVICES_STARTUP_TOLD) != 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LabTest::Drain(uint32_t ms) {
  os::Message message;
  while (os::WaitMessage(&message, hostWindow_, ms) == 1) {
    received_.push_back({message.message, static_cast<uint16_t>(message.wParam),
                         static_cast<uint32_t>(message.lParam)});
    ms = 0;
  }
}

std::vector<HostMessage> LabTest::HostMessages(size_t count, uint32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Drain(0);
  while (received_.size() < count && std::chrono::steady_clock::now() < end) Drain(20);
  return received_;
}

std::vector<NotifyRecord> LabTest::Callbacks(size_t count, uint32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(callbackLock);
      if (callbackRecords.size() >= count || std::chrono::steady_clock::now() >= end) {
        return callbackRecords;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<uint32_t> LabTest::ArrivedTypes(uint16_t deviceId) {
  std::vector<uint32_t> types;
  for (const HostMessage& message : received_) {
    if (message.message == arrival_ && message.deviceId == deviceId) types.push_back(message.type);
  }
  return types;
}

}  // namespace plx::test
