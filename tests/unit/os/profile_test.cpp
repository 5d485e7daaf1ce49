#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/port.h"
#include "temp_dir.h"

namespace plx::os {
namespace {

constexpr char kFileText[] =
    "\xEF\xBB\xBF"
    "orphan=before any section\r\n"
    "[DEVICEID]\r\n"
    "Mode = 2 \r\n"
    "; Mode=9\r\n"
    "  ;indented=comment\r\n"
    "Empty=\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"x'\r\n"
    "Lone=\"\r\n"
    "Inner=a \"b\" c\r\n"
    "Trailing=12 ; comment\r\n"
    "Equals=a=b\r\n"
    "Bare\r\n"
    "mode=shadowed\r\n"
    "\r\n"
    "[vendor]\n"
    "vid_f1b0=1\n"
    "[DeviceID]\n"
    "Extra=hidden by the first section\n";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path_, std::ios::binary) << kFileText; }

  testing::TempDir dir_;
  std::string path_ = dir_.File("plx_core.ini");
};

struct StringCase {
  const char* section;
  const char* key;
  const char* defaultValue;
  uint32_t size;
  std::string expected;
};

TEST_F(ProfileTest, StringReadsFollowTheWindowsRules) {
  std::vector<StringCase> cases = {
      {"DEVICEID", "Mode", "", 256, "2"},
      {"deviceid", "MODE", "", 256, "2"},               // case-insensitive
      {"  DEVICEID ", " Mode ", "", 256, "2"},          // blanks around the names given
      {"DEVICEID", "Empty", "dflt", 256, ""},           // found, empty
      {"DEVICEID", "Missing", "dflt", 256, "dflt"},     // default
      {"DEVICEID", "Missing", "dflt   ", 256, "dflt"},  // default without trailing blanks
      {"DEVICEID", "Missing", nullptr, 256, ""},
      {"NOSUCH", "Mode", "dflt", 256, "dflt"},
      {"DEVICEID", "Quoted", "", 256, "  spaced  "},  // one pair of quotes removed
      {"DEVICEID", "Single", "", 256, "x"},
      {"DEVICEID", "Mismatched", "", 256, "\"x'"},
      {"DEVICEID", "Lone", "", 256, "\""},
      {"DEVICEID", "Inner", "", 256, "a \"b\" c"},
      {"DEVICEID", "Trailing", "", 256, "12 ; comment"},
      {"DEVICEID", "Equals", "", 256, "a=b"},
      {"DEVICEID", "Bare", "dflt", 256, "dflt"},   // a line without '=' has no value
      {"DEVICEID", "Extra", "dflt", 256, "dflt"},  // only the first section counts
      {"VENDOR", "vid_f1b0", "", 256, "1"},        // LF-only lines
      {"DEVICEID", "Equals", "", 3, "a="},         // cut to size - 1
      {"DEVICEID", "Mode", "", 1, ""},
  };
#ifndef _WIN32
  // Windows reads lines that start with ';' as comments; Wine as keys.
  cases.push_back({"DEVICEID", "; Mode", "dflt", 256, "dflt"});
  cases.push_back({"DEVICEID", ";indented", "dflt", 256, "dflt"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + (c.key ? c.key : "(null)"));
    std::vector<char> buffer(c.size + 1, '#');
    const uint32_t copied =
        GetPrivateProfileString(c.section, c.key, c.defaultValue, buffer.data(), c.size, path_);
    EXPECT_EQ(copied, c.expected.size());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[c.size], '#');  // nothing past the buffer
  }
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  char buffer[16];
  EXPECT_EQ(
      GetPrivateProfileString("DEVICEID", "Mode", "d", buffer, sizeof buffer, path_ + ".none"), 1u);
  EXPECT_STREQ(buffer, "d");
  EXPECT_EQ(GetPrivateProfileSection("DEVICEID", buffer, sizeof buffer, path_ + ".none"), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '\0');
}

TEST_F(ProfileTest, ZeroSizedBufferIsLeftAlone) {
  char buffer[1] = {'#'};
  EXPECT_EQ(GetPrivateProfileString("DEVICEID", "Mode", "", buffer, 0, path_), 0u);
  EXPECT_EQ(buffer[0], '#');
}

// The strings of a multi-string result of `returned` characters. A result
// that fit ends with two NULs; a cut one has them at the end of the buffer.
std::vector<std::string> Split(const std::vector<char>& buffer, uint32_t returned, bool cut) {
  EXPECT_EQ(buffer[returned], '\0');
#ifdef _WIN32
  // Wine writes one NUL after a cut list where Windows writes two.
  if (!cut) EXPECT_EQ(buffer[returned == 0 ? returned + 1 : returned - 1], '\0');
#else
  EXPECT_EQ(buffer[cut || returned == 0 ? returned + 1 : returned - 1], '\0');
#endif
  std::vector<std::string> strings;
  for (uint32_t start = 0; start < returned;) {
    strings.emplace_back(&buffer[start], strnlen(&buffer[start], returned - start));
    start += strings.back().size() + 1;
  }
  return strings;
}

enum class ListRead { kSection, kSectionNames, kKeyNames };

uint32_t ReadList(ListRead read, char* buffer, uint32_t size, const std::string& path) {
  switch (read) {
    case ListRead::kSection:
      return GetPrivateProfileSection("deviceid", buffer, size, path);
    case ListRead::kSectionNames:
      return GetPrivateProfileSectionNames(buffer, size, path);
    case ListRead::kKeyNames:
      return GetPrivateProfileString("DEVICEID", nullptr, "", buffer, size, path);
  }
  return 0;
}

struct ListCase {
  const char* name;
  ListRead read;
  uint32_t size;
  bool cut;  // returns size - 2
  std::vector<std::string> strings;
};

TEST_F(ProfileTest, ListReadsFillAndCutLikeWindows) {
  const std::vector<std::string> lines = {
      "Mode=2",          "Empty=",  "Quoted=\"  spaced  \"", "Single='x'",
      "Mismatched=\"x'", "Lone=\"", "Inner=a \"b\" c",       "Trailing=12 ; comment",
      "Equals=a=b",      "Bare",    "mode=shadowed"};
  const std::vector<std::string> keys = {"Mode",       "Empty", "Quoted", "Single",
                                         "Mismatched", "Lone",  "Inner",  "Trailing",
                                         "Equals",     "mode"};  // "Bare" has no '='

  const std::vector<std::string> names = {"DEVICEID", "vendor", "DeviceID"};  // 26 characters
  const std::vector<ListCase> cases = {
      {"section", ListRead::kSection, 512, false, lines},
      {"keys", ListRead::kKeyNames, 256, false, keys},
      {"names", ListRead::kSectionNames, 64, false, names},
      {"names exact", ListRead::kSectionNames, 26, true, names},  // no byte to spare
      {"names one short", ListRead::kSectionNames, 25, true, {"DEVICEID", "vendor", "DeviceI"}},
      {"names cut", ListRead::kSectionNames, 12, true, {"DEVICEID", "v"}},
      {"names cut after a NUL", ListRead::kSectionNames, 11, true, {"DEVICEID"}},
      {"section cut", ListRead::kSection, 9, true, {"Mode=2"}},
      {"keys tiny", ListRead::kKeyNames, 2, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(c.size + 1, '#');
    const uint32_t returned = ReadList(c.read, buffer.data(), c.size, path_);
    uint32_t expected = 0;
    for (const auto& s : c.strings) expected += s.size() + 1;
    EXPECT_EQ(returned, c.cut ? c.size - 2 : expected);
    EXPECT_EQ(buffer[c.size], '#');  // nothing past the buffer
    EXPECT_EQ(Split(buffer, returned, c.cut), c.strings);
  }
}

TEST_F(ProfileTest, ChangesShowAtTheNextRead) {
  char buffer[16];
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "[DEVICEID]\nMode=5\n";
  EXPECT_EQ(GetPrivateProfileString("DEVICEID", "Mode", "", buffer, sizeof buffer, path_), 1u);
  EXPECT_STREQ(buffer, "5");
}

namespace fs = std::filesystem;

void WriteText(const std::string& path, const char* text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadMode(const std::string& path) {
  char buffer[16];
  GetPrivateProfileString("DEVICEID", "Mode", "none", buffer, sizeof buffer, path);
  return buffer;
}

// Each edit keeps as much of the file's look as it can; the read after it
// must still see it.
struct EditCase {
  const char* name;
  void (*edit)(const std::string& path, fs::file_time_type written);
  const char* expected;
};

TEST(ProfileEditTest, EditsOfASettledFileShowAtTheNextRead) {
  const std::vector<EditCase> cases = {
      {"same size",
       [](const std::string& path, fs::file_time_type) { WriteText(path, "[DEVICEID]\nMode=2\n"); },
       "2"},
      {"same size, within the same second",
       [](const std::string& path, fs::file_time_type written) {
         WriteText(path, "[DEVICEID]\nMode=2\n");
         fs::last_write_time(path, written + std::chrono::milliseconds(500));
       },
       "2"},
      {"same size, time put back",
       [](const std::string& path, fs::file_time_type written) {
         WriteText(path, "[DEVICEID]\nMode=2\n");
         fs::last_write_time(path, written);
       },
       "2"},
      {"replaced by a file of the same size and time",
       [](const std::string& path, fs::file_time_type written) {
         WriteText(path + ".new", "[DEVICEID]\nMode=2\n");
         fs::last_write_time(path + ".new", written);
         fs::rename(path + ".new", path);
       },
       "2"},
      {"grown",
       [](const std::string& path, fs::file_time_type) {
         WriteText(path, "[DEVICEID]\nMode=22\n");
       },
       "22"},
      {"removed", [](const std::string& path, fs::file_time_type) { fs::remove(path); }, "none"},
  };
  testing::TempDir dir;
  // On a whole second a minute ago, so that "the same second" is one.
  const fs::file_time_type written =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
      std::chrono::minutes(1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.File("case" + std::to_string(i) + ".ini");
    WriteText(path, "[DEVICEID]\nMode=1\n");
    fs::last_write_time(path, written);
  }
  // Files whose times step coarser than the clock may be copied only once
  // nothing has touched them for a while: let these age past that.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = dir.File("case" + std::to_string(i) + ".ini");
    ASSERT_EQ(ReadMode(path), "1");
    ASSERT_EQ(ReadMode(path), "1");
    cases[i].edit(path, written);
    EXPECT_EQ(ReadMode(path), cases[i].expected);
  }
}

// Written, read and written again within one step of the file's times.
TEST_F(ProfileTest, EditRightAfterAReadShowsAtTheNextRead) {
  WriteText(path_, "[DEVICEID]\nMode=1\n");
  ASSERT_EQ(ReadMode(path_), "1");
  WriteText(path_, "[DEVICEID]\nMode=2\n");
  EXPECT_EQ(ReadMode(path_), "2");
}

}  // namespace
}  // namespace plx::os
