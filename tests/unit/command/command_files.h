// Command database files and settings for the command layer's tests: the
// files lie in the library's directory, as on a station.
#pragma once

#include <fstream>
#include <string>

#include "command/cmd_supervisor.h"
#include "core/supervisor.h"
#include "library_fixture.h"

namespace plx::test {

inline void WriteCommandFile(const std::string& name, const std::string& text) {
  std::ofstream file(TestDirectory() + name, std::ios::binary | std::ios::trunc);
  file << text;
}

inline void RemoveCommandFile(const std::string& name) {
  std::remove((TestDirectory() + name).c_str());
}

// Settings that name the three families' files.
inline void NameCommandFiles(const std::string& boot, const std::string& qc,
                             const std::string& test) {
  std::string text = "[COMMAND_DB]\n";
  if (!boot.empty()) text += "Boot_Command=" + boot + "\n";
  if (!qc.empty()) text += "QC_Command=" + qc + "\n";
  if (!test.empty()) text += "Test_Command=" + test + "\n";
  WriteSettings(text);
}

// Databases live in the process-wide supervisor; each test starts without.
class CommandTest : public LibraryTest {
 protected:
  void TearDown() override {
    Supervisor::Instance().GetCmdSupervisor().Cleanup();
    LibraryTest::TearDown();
  }
};

}  // namespace plx::test
