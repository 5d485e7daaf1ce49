// The module directory of the Windows build: the folder of the program (or
// DLL) holding the code, with the trailing backslash the library appends
// file names to.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "os/port.h"

namespace plx::os {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ModuleDirectoryTest, IsTheFolderOfTheRunningProgram) {
  // argv[0] is the full Windows path of the program.
  const std::string program = ::testing::internal::GetArgvs().at(0);
  const std::string expected = program.substr(0, program.find_last_of('\\') + 1);
  ASSERT_FALSE(expected.empty()) << program;
  EXPECT_EQ(Lower(ModuleDirectory()), Lower(expected));
}

TEST(ModuleDirectoryTest, NamesAFolderFilesCanBeMadeIn) {
  const std::string path = ModuleDirectory() + "module_directory_test.tmp";
  std::filesystem::remove(path);
  FileHandle file = OpenSharedAppendFile(path);
  ASSERT_NE(file, nullptr) << path;
  EXPECT_TRUE(AppendAndFlush(file, "x", 1));
  CloseFile(file);
  EXPECT_EQ(std::filesystem::file_size(path), 1u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace plx::os
