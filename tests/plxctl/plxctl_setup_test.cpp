// A setup mistake must not look like an empty station: a --dir that does
// not exist, settings that serve no vendor, a library already in the
// directory, and command lines that are not understood.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kServed[] = "[VENDOR]\nvid_f1a0 = 1\n";
constexpr char kWarning[] = "plxctl: warning: ";

fs::path BuiltLibrary() { return fs::path(PLXCTL_PATH).parent_path() / "libplx_core.so"; }

ino_t Inode(const fs::path& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class PlxctlSetupTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& settings) {
    return PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), settings);
  }
  const std::string lab_ = PlxctlRunner::Example("labs/h100_phone.json");
};

TEST_F(PlxctlSetupTest, DirectoryThatDoesNotExistIsRefusedAndNotMade) {
  const fs::path missing = fs::path(Dir(kServed)) / "no" / "such";
  const Outcome outcome = PlxctlRunner::Run({"--dir", missing.string(), "--lab", lab_, "list"});
  EXPECT_EQ(outcome.status, 2) << outcome.err;
  EXPECT_NE(outcome.err.find("--dir"), std::string::npos) << outcome.err;
  EXPECT_TRUE(outcome.out.empty()) << "no \"no phones attached\"";
  EXPECT_FALSE(fs::exists(missing));
}

struct SettingsCase {
  const char* name;
  const char* settings;  // null: no plx_core.ini at all
  const char* warning;   // what stderr says; null for no warning
};

class SettingsWarningTest : public PlxctlSetupTest,
                            public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsWarningTest, SettingsThatServeNoPhoneAreWarnedOf) {
  const SettingsCase& c = GetParam();
  const std::string dir = Dir(c.settings != nullptr ? c.settings : "");
  if (c.settings == nullptr) fs::remove(fs::path(dir) / "plx_core.ini");
  const Outcome outcome = PlxctlRunner::Run({"--dir", dir, "--lab", lab_, "list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  if (c.warning == nullptr) {
    EXPECT_EQ(outcome.err.find(kWarning), std::string::npos) << outcome.err;
  } else {
    EXPECT_NE(outcome.err.find(kWarning), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.warning), std::string::npos) << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWarningTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, "plx_core.ini: the library serves no phone"},
        SettingsCase{"NoVendorSection", "[USB_INTERFACE]\n", "serves no vendor"},
        SettingsCase{"VendorOff", "[VENDOR]\nvid_f1a0 = 0 ; off\n", "serves no vendor"},
        SettingsCase{"OtherSectionsVendorKey", "[VENDORS]\nvid_f1a0 = 1\n", "serves no vendor"},
        SettingsCase{"Served", kServed, nullptr},
        SettingsCase{"ServedInAnyCase", "[vendor]\nVID_F1A0=1\n", nullptr}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST_F(PlxctlSetupTest, LibraryAlreadyInTheDirectoryIsUsedNotReplaced) {
  const fs::path dir = Dir(kServed);
  const fs::path library = dir / "libplx_core.so";
  fs::copy_file(BuiltLibrary(), library);
  const ino_t before = Inode(library);
  Outcome outcome = PlxctlRunner::Run({"--dir", dir.string(), "--lab", lab_, "list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Inode(library), before) << "the directory's own library was replaced";

  // What is there is what is loaded, even when it is no library at all.
  fs::remove(library);
  std::ofstream(library) << "not a library";
  outcome = PlxctlRunner::Run({"--dir", dir.string(), "--lab", lab_, "list"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("libplx_core.so"), std::string::npos) << outcome.err;
  std::ifstream kept(library);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a library");
}

TEST_F(PlxctlSetupTest, LibNamesTheLibraryToLoad) {
  const fs::path dir = Dir(kServed);
  const fs::path library = dir / "libplx_core.so";
  fs::copy_file(BuiltLibrary(), library);
  const Outcome outcome =
      PlxctlRunner::Run({"--lib", library.string(), "--lab", lab_, "--json", "list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(json::parse(outcome.out)["devices"].size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "plx_core.log")) << "the library's directory is the file's";
  EXPECT_EQ(PlxctlRunner::Run({"--lib", library.string(), "--dir", dir.string(), "list"}).status,
            2);
}

TEST_F(PlxctlSetupTest, UsageErrorsExitTwoAndAreJsonUnderJson) {
  const std::string dir = Dir(kServed);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "lsit"},
           {"list", "--json", "--bogus"},
           {"--json", "info"},
           // Bytes that are not hexadecimal, as a MODE that is no number (they exited 1).
           {"--json", "write", "0", "3", "4g"},
           {"--json", "run", "0", "21", "X", "--data", "123"}}) {
    std::vector<std::string> line = {"--dir", dir, "--lab", lab_};
    line.insert(line.end(), args.begin(), args.end());
    const Outcome outcome = PlxctlRunner::Run(line);
    EXPECT_EQ(outcome.status, 2) << args.back();
    const json record = json::parse(outcome.out, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << outcome.out;
    EXPECT_EQ(record["error"]["what"], "usage");
    EXPECT_FALSE(record["error"]["message"].get<std::string>().empty());
  }
  // The value's name once ("PHONE: PHONE: ..." had it twice).
  const std::pair<std::vector<std::string>, std::string> named[] = {
      {{"info", "@"}, "PHONE: '@' is not a port: @ and its topology ID, e.g. @0.1.5"},
      {{"run", "0", "21", "X", "--data", "12,3"}, "--data: '12,3' is not hexadecimal"},
      {{"write", "0", "3", "4g"}, "HEX: '4g' is not hexadecimal"}};
  for (const auto& [args, message] : named) {
    std::vector<std::string> line = {"--json", "--dir", dir, "--lab", lab_};
    line.insert(line.end(), args.begin(), args.end());
    const Outcome outcome = PlxctlRunner::Run(line);
    EXPECT_EQ(outcome.status, 2) << message;
    EXPECT_EQ(json::parse(outcome.out)["error"]["message"], message) << outcome.out;
  }
  // Global options may follow the command, as people type them.
  const Outcome listed = PlxctlRunner::Run({"list", "--dir", dir, "--lab", lab_, "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["devices"].size(), 2u);
  const Outcome version = PlxctlRunner::Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("plxctl ", 0), 0u) << version.out;
}

// `watch --json | head -1`: the reader goes after one event, and the watch
// stops the library as at its end instead of dying of the broken pipe.
TEST_F(PlxctlSetupTest, WatchWhoseReaderGoesStopsTheLibraryCleanly) {
  const fs::path dir = Dir(kServed);
  const std::string line = "'" + std::string(PLXCTL_PATH) + "' --dir '" + dir.string() +
                           "' --lab '" + lab_ +
                           "' --json watch --for 20 | head -1 >/dev/null; "
                           "exit ${PIPESTATUS[0]}";
  const fs::path script = dir / "watch_head.sh";
  std::ofstream(script) << line << "\n";
  const int status = std::system(("bash '" + script.string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "141 is a death by SIGPIPE";
  std::ifstream log(dir / "plx_core.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("CmdSupervisor cleaned up"), std::string::npos) << "the library was stopped";
}

TEST_F(PlxctlSetupTest, SwitchOfAPhoneWithNoSwitchingInterfaceNamesItsTypes) {
  const fs::path dir = Dir("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\nHalvex Diag=21\n");
  const fs::path lab = dir / "diag_only.json";
  std::ofstream(lab) << R"({ "controllers": [ { "ports": 2 } ],
    "models": [ { "name": "D", "vendorId": "f1a0", "product": "Diag Only",
      "modes": [ { "mode": 2, "productId": "6803", "interfaces": [
        { "number": 0, "class": "ff", "text": "Halvex Diag", "driver": "qcdiag",
          "classes": ["comport"], "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] } ] } ],
    "plugged": [ { "port": "0.1", "model": "D", "mode": 2 } ] })";
  const Outcome outcome =
      PlxctlRunner::Run({"--dir", dir.string(), "--lab", lab.string(), "switch", "0", "2"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("no interface of the phone took the switch (its types: 21)"),
            std::string::npos)
      << outcome.err;
}

}  // namespace
}  // namespace plxctl::test
