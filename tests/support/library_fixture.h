// Runs the library inside the test executable with a directory of its own,
// so that every test process has its own plx_core.log and plx_core.ini.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interface/c_interface.h"
#include "plx/plx_core.h"
#include "session/session.h"

namespace plx::test {

// The directory the library sees as its own for this test process.
const std::string& TestDirectory();

// Lines written to plx_core.log since the mark.
class LogTail {
 public:
  LogTail();
  void Mark();
  std::vector<std::string> Lines() const;
  // Lines whose text (after "tag+line: ") equals `text`.
  std::vector<std::string> Matching(const std::string& text) const;
  bool Contains(const std::string& text) const { return !Matching(text).empty(); }
  // Index of the first line ending in `text`, or -1.
  int Find(const std::string& text) const;

 private:
  uintmax_t offset_ = 0;
};

// The text of a log line after its "tag+line: " head.
std::string LineText(const std::string& line);

void WriteSettings(const std::string& text);

// An interface held in memory: writes are recorded, reads return `reply`.
class MemoryInterface : public CInterface {
 public:
  MemoryInterface(uint32_t type, std::string path);
  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  bool Open(uint32_t) override { return true; }
  void Close(uint32_t) override {}

  std::string written;
  std::string reply;
  uint32_t lastTimeout = 0;
};

// A session with given texts and in-memory interfaces.
class TestSession : public Session {
 public:
  TestSession(uint16_t deviceId, uint32_t stamp, std::string key = "0.1");
  bool OnInterfaceArrival(DeviceEvent*) override { return false; }
  uint32_t OnInterfaceRemoval(DeviceEvent*) override { return 0; }
  std::shared_ptr<CInterface> GetInterface(uint32_t type) override;
  std::shared_ptr<CInterface> FindInterface(const std::string& path) override;
  std::vector<std::shared_ptr<CInterface>> GetInterfaces() override;
  std::string GetDeviceKey() override { return key_; }
  std::string GetPidText() override { return pid_; }

  void SetTexts(std::string product, std::string pid, std::string path);
  std::shared_ptr<MemoryInterface> AddInterface(uint32_t type, std::string path);
  // An interface of a class derived for the test.
  std::shared_ptr<MemoryInterface> AddInterface(std::shared_ptr<MemoryInterface> interface);

 private:
  std::string key_;
  std::string pid_;
  std::vector<std::shared_ptr<MemoryInterface>> interfaces_;
};

// Base fixture: a marked log tail; stops the library after each test.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  uint32_t Call(int32_t opcode, void* input, void* output = nullptr);
  // Starts with a fresh host window of the calling thread (0 for none).
  uint32_t Start(bool withHostWindow = true, uintptr_t object = 0,
                 ClientCallback callback = nullptr);
  TestSession* InsertSession(uint16_t deviceId, uint32_t stamp, std::string key = "0.1");

  LogTail log_;
  uintptr_t hostWindow_ = 0;
};

}  // namespace plx::test
