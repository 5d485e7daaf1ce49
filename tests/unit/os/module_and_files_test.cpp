#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/port.h"
#include "temp_dir.h"

namespace plx::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Append(FileHandle file, const std::string& text) {
  return AppendAndFlush(file, text.data(), text.size());
}

#ifndef _WIN32
// The tests link the library statically, so its file is the test program.
TEST(ModuleDirectoryTest, IsTheDirectoryOfTheFileHoldingTheCode) {
  const std::string directory = ModuleDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '/');
  EXPECT_EQ(fs::path(directory), fs::canonical("/proc/self/exe").parent_path() / "");
}
#endif

TEST(SharedAppendFileTest, AppendsWithoutTruncating) {
  TempDir dir;
  const std::string path = dir.File("plx_core.log");
  FileHandle file = OpenSharedAppendFile(path);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Append(file, "first\n"));
  CloseFile(file);

  file = OpenSharedAppendFile(path);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Append(file, "second\n"));
  EXPECT_TRUE(Append(file, ""));
  EXPECT_EQ(ReadAll(path), "first\nsecond\n");  // on disk before the close
  CloseFile(file);
}

// Two writers, as two processes sharing the log: nothing is overwritten.
TEST(SharedAppendFileTest, WritersSharingTheFileEachAppendAtTheEnd) {
  TempDir dir;
  const std::string path = dir.File("plx_core.log");
  FileHandle a = OpenSharedAppendFile(path);
  FileHandle b = OpenSharedAppendFile(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string lineA(100, 'a'), lineB(100, 'b');
  std::thread writerA([&] {
    for (int i = 0; i < 50; ++i) Append(a, lineA + "\n");
  });
  std::thread writerB([&] {
    for (int i = 0; i < 50; ++i) Append(b, lineB + "\n");
  });
  writerA.join();
  writerB.join();
  CloseFile(a);
  CloseFile(b);

  std::istringstream text(ReadAll(path));
  int linesA = 0, linesB = 0;
  for (std::string line; std::getline(text, line);) {
    if (line == lineA) ++linesA;
    if (line == lineB) ++linesB;
  }
  EXPECT_EQ(linesA, 50);
  EXPECT_EQ(linesB, 50);
}

// The fault switches make the write, or only its flush, fail as a full or
// failing disk does: false with the system's code, and the next append works.
TEST(SharedAppendFileTest, WriteAndFlushFollowTheFaultSwitches) {
  const struct {
    bool writeFails, flushFails;
    uint32_t lastError;
    const char* left;
  } cases[] = {
      {true, false, kErrorDiskFull, "before\nafter\n"},
      {false, true, kErrorIoDevice, "before\nfailed\nafter\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("plx_core.log");
    FileHandle file = OpenSharedAppendFile(path);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Append(file, "before\n"));
    Faults faults;
    faults.fileWriteFails = c.writeFails;
    faults.fileFlushFails = c.flushFails;
    SetFaults(faults);
    SetLastError(0);
    EXPECT_FALSE(Append(file, "failed\n")) << c.left;
    EXPECT_EQ(LastError(), c.lastError) << c.left;
    SetFaults(Faults{});
    EXPECT_TRUE(Append(file, "after\n"));
    CloseFile(file);
    EXPECT_EQ(ReadAll(path), c.left);
  }
}

TEST(SharedAppendFileTest, OpenFailsWhereNoFileCanBeMade) {
  TempDir dir;
  EXPECT_EQ(OpenSharedAppendFile(dir.File("missing/plx_core.log")), nullptr);
  EXPECT_EQ(OpenSharedAppendFile(dir.path().string()), nullptr);  // a directory
#ifndef _WIN32
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  std::ofstream probe(dir.File("probe"));
  if (probe) GTEST_SKIP() << "running with rights that ignore permissions";
  EXPECT_EQ(OpenSharedAppendFile(dir.File("plx_core.log")), nullptr);
#endif
}

TEST(ClockTest, TickCountCountsMilliseconds) {
  const uint32_t before = TickCount();
  Sleep(20);
  // Both reads are truncated to whole milliseconds.
  EXPECT_GE(static_cast<uint32_t>(TickCount() - before), 19u);
}

TEST(SocketsTest, StartupFollowsTheFaultSwitch) {
  EXPECT_TRUE(StartSockets(0x0202));
  CleanupSockets();
  Faults faults;
  faults.socketStartupFails = true;
  SetFaults(faults);
  EXPECT_FALSE(StartSockets(0x0202));
  SetFaults(Faults{});
}

}  // namespace
}  // namespace plx::os
