#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "loaded_library.h"

namespace plx::e2e {
namespace {
namespace fs = std::filesystem;

int CountText(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const auto& line : lines) count += LineText(line) == text;
  return count;
}

TEST(LibraryLoad, ExportsTheEntryAndTheHostWindowFunctions) {
  LoadedLibrary library(FreshDirectory("exports"));
  ASSERT_TRUE(library.loaded()) << dlerror();
  EXPECT_EQ(library.RegisterMessage(PLX_MSG_INTERFACE_ARRIVAL),
            library.RegisterMessage("wm_hvxplx_interface_arrival"));
  EXPECT_GE(library.RegisterMessage(PLX_MSG_CORE_GC), 0xC000u);
}

TEST(LibraryLoad, StartAndStopWriteTheirLinesBesideTheLibrary) {
  const fs::path directory = FreshDirectory("start");
  LoadedLibrary library(directory);
  ASSERT_TRUE(library.loaded());
  const uintptr_t window = library.CreateHostWindow();
  StartParams params = {};
  params.hostWindow = window;
  ResultRecord result = {77};
  ASSERT_EQ(library.Call(OP_START, &params, &result), PLX_RESULT_OK);
  EXPECT_EQ(result.result, 0u);
  ASSERT_EQ(library.Call(OP_STOP, nullptr, &result), PLX_RESULT_OK);

  const auto lines = library.LogLines();
  const std::regex started(
      R"(^\d\d:\d\d:\d\d \[ext-0\|\|I\] thread_mgr\+\d+: (gc|notification|usb) - 0x[0-9a-f]{8}$)");
  std::vector<std::string> names;
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, started)) names.push_back(match[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"gc", "notification", "usb"}));
  EXPECT_EQ(CountText(lines, "(usb) exited normally"), 1);
  EXPECT_EQ(CountText(lines, "ThreadMgr cleaned up"), 1);
  library.DestroyHostWindow(window);
}

TEST(LibraryLoad, LinesAreAppendedAcrossLoads) {
  const fs::path directory = FreshDirectory("append");
  // The first load lives in a process of its own, as a host run before.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LoadedLibrary first(directory);
    _exit(first.loaded() && first.Call(0x10000002, nullptr) == PLX_RESULT_UNKNOWN_OPCODE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  LoadedLibrary second(directory);
  ASSERT_TRUE(second.loaded());
  EXPECT_EQ(second.Call(0x10000008, nullptr), PLX_RESULT_UNKNOWN_OPCODE);
  const auto lines = second.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LineText(lines[0]), "opcode = (0x10000002), (->), (3)");
  EXPECT_EQ(LineText(lines[1]), "opcode = (0x10000008), (->), (3)");
}

TEST(LibraryLoad, HostThreadsAreNumberedPerThread) {
  LoadedLibrary library(FreshDirectory("threads"));
  ASSERT_TRUE(library.loaded());
  library.Call(2, nullptr);
  std::thread([&] { library.Call(3, nullptr); }).join();
  library.Call(4, nullptr);
  const auto lines = library.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[ext-0||I]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ext-1||I]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[ext-0||I]"), std::string::npos) << lines[2];
}

TEST(LibraryLoad, ALogThatCannotBeOpenedLosesLinesSilently) {
  const fs::path directory = FreshDirectory("readonly");
  // Something that is not a file stands where the log would be, which no
  // user (root included) can open for writing.
  fs::create_directories(directory / "plx_core.log");
  LoadedLibrary library(directory);
  ASSERT_TRUE(library.loaded());
  StartParams params = {};
  EXPECT_EQ(library.Call(0x55, nullptr), PLX_RESULT_UNKNOWN_OPCODE);
  EXPECT_EQ(library.Call(OP_START, &params), PLX_RESULT_OK);
  EXPECT_EQ(library.Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_TRUE(fs::is_directory(directory / "plx_core.log"));
}

TEST(LibraryLoad, AReadOnlyDirectoryGetsNoLogFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const fs::path directory = FreshDirectory("chmod");
  LoadedLibrary library(directory);
  ASSERT_TRUE(library.loaded());
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(library.Call(0x55, nullptr), PLX_RESULT_UNKNOWN_OPCODE);
  EXPECT_FALSE(fs::exists(directory / "plx_core.log"));
  fs::permissions(directory, fs::perms::owner_all);
}

TEST(LibraryLoad, TwoLibraryCopiesKeepTheirOwnLogs) {
  LoadedLibrary a(FreshDirectory("copy_a"));
  LoadedLibrary b(FreshDirectory("copy_b"));
  ASSERT_TRUE(a.loaded() && b.loaded());
  a.Call(2, nullptr);
  EXPECT_EQ(a.LogLines().size(), 1u);
  EXPECT_TRUE(b.LogLines().empty());
}

// The lab file of [LAB] File is the port's to load; the start writes what
// became of it.
TEST(LibraryLoad, TheStartLogsTheLabFileItLoadsOrRefuses) {
  struct Case {
    const char* name;
    const char* labText;  // written as lab.json beside the library
    bool starts;
    const char* line;  // the start's line about it, after the file's path or the error
  };
  const Case cases[] = {
      {"loaded", R"({"models": []})", true, "Lab loaded from ("},
      {"refused", "{ not json", false, "Lab file refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = FreshDirectory(std::string("lab_file_") + c.name);
    std::ofstream(directory / "lab.json") << c.labText;
    LoadedLibrary library(directory, "[LAB]\r\nFile=lab.json\r\n");
    ASSERT_TRUE(library.loaded());
    const uintptr_t window = library.CreateHostWindow();
    StartParams params = {};
    params.hostWindow = window;
    ResultRecord result = {77};
    library.Call(OP_START, &params, &result);
    EXPECT_EQ(result.result == 0, c.starts);
    library.Call(OP_STOP, nullptr, &result);
    const auto lines = library.LogLines();
    auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return LineText(line).rfind(text, 0) == 0;
      });
    };
    EXPECT_TRUE(has(c.line));
    if (c.starts) {
      EXPECT_TRUE(has("Lab loaded from (" + (directory / "lab.json").string() + ")"));
    }
    EXPECT_EQ(has("No device stack"), !c.starts);
    library.DestroyHostWindow(window);
  }
}

}  // namespace
}  // namespace plx::e2e
