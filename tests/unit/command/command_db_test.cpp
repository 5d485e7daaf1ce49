#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "command/boot_command.h"
#include "command/boot_command_db.h"
#include "command/command_result_codes.h"
#include "command/qc_command.h"
#include "command/qc_command_db.h"
#include "command/test_command.h"
#include "command/test_command_db.h"
#include "command_files.h"

namespace plx::test {
namespace {

using CommandDBTest = CommandTest;

const BootCommand* BootRecord(BootCommandDB& db, const std::string& name) {
  return dynamic_cast<const BootCommand*>(db.Lookup(name));
}

struct BootLineCase {
  const char* line;
  const char* name;
  int32_t dataMode, dataLength, responseMode;
  const char* responseName;
  int32_t timeout;
};

TEST_F(CommandDBTest, BootLinesBecomeRecords) {
  const BootLineCase cases[] = {
      {"GETVER|0|0|1|VER|1500|", "GETVER", 0, 0, 1, "VER", 1500},
      {"WRITE|1|*|0||3000|", "WRITE", 1, -1, 0, "", 3000},
      {"\"QUOTED\"|1|4|1|\"R\"|10|", "QUOTED", 1, 4, 1, "R", 10},
      {"IN\"SIDE|1|2|1|A\"B|7|", "INSIDE", 1, 2, 1, "AB", 7},
      // The last field without its bar reads as empty.
      {"NOEND|1|*|1|RN|250", "NOEND", 1, -1, 1, "RN", 0},
      {"SHORT|1|", "SHORT", 1, 0, 0, "", 0},
      // "*" only as the whole field; other text converts as a number.
      {"STAR|1| *|0||0|", "STAR", 1, 0, 0, "", 0},
      {"HEXLIKE|0x1|12ab|2|X|99ms|", "HEXLIKE", 0, 12, 2, "X", 99},
  };
  for (const BootLineCase& c : cases) {
    BootCommandDB db;
    db.ParseLine(c.line);
    const BootCommand* record = BootRecord(db, c.name);
    ASSERT_NE(record, nullptr) << c.line;
    EXPECT_EQ(record->dataMode, c.dataMode) << c.line;
    EXPECT_EQ(record->dataLength, c.dataLength) << c.line;
    EXPECT_EQ(record->responseMode, c.responseMode) << c.line;
    EXPECT_EQ(record->responseName, c.responseName) << c.line;
    EXPECT_EQ(record->timeout, c.timeout) << c.line;
    EXPECT_EQ(record->code, 0u) << c.line;
  }
}

TEST_F(CommandDBTest, LinesWithoutNameGiveNoRecordToAnyLookup) {
  BootCommandDB db;
  for (const char* line : {"", "no bar at all", "|1|0|0||0|"}) db.ParseLine(line);
  EXPECT_EQ(db.Lookup(""), nullptr);
  EXPECT_EQ(db.Lookup("no bar at all"), nullptr);
}

TEST_F(CommandDBTest, FirstRecordOfANameWinsInEveryFamily) {
  BootCommandDB boot;
  boot.ParseLine("DUP|0|0|0||100|");
  boot.ParseLine("DUP|0|0|0||200|");
  EXPECT_EQ(boot.GetCommandTimeout("DUP"), 100u);
  QCCommandDB qc;
  qc.ParseLine("Dup|0c|||111|");
  qc.ParseLine("DUP|0d|||222|");
  EXPECT_EQ(qc.GetCommandTimeout("dup"), 111u);
  TestCommandDB tests;
  tests.ParseLine("DUP|1|1|0|0|333|");
  tests.ParseLine("DUP|2|1|0|0|444|");
  EXPECT_EQ(tests.GetCommandTimeout("DUP"), 333u);
}

TEST_F(CommandDBTest, QcLinesConvertHexColumnsAndMarkSubsystemRequests) {
  struct Case {
    const char* line;
    const char* name;
    uint32_t code, subsystemId, subsystemCommand;
    bool hasSubsystem;
    int32_t timeout;
  };
  const Case cases[] = {
      {"Version|0x00|||500|", "version", 0x00, 0, 0, false, 500},
      {"NvRead|26|||", "nvread", 0x26, 0, 0, false, 0},
      {"FsOpen|4B|13|0002|2000|", "fsopen", 0x4B, 0x13, 0x0002, true, 2000},
      // An empty fourth column is no subsystem request; a 0 is one.
      {"Sub0|4b|32|0|100|", "sub0", 0x4B, 0x32, 0, true, 100},
      {"NoSub|4b|32||100|", "nosub", 0x4B, 0x32, 0, false, 100},
      {"\"Q\"|\"7e\"|\"1\"|\"\"|9|", "q", 0x7E, 1, 0, false, 9},
  };
  for (const Case& c : cases) {
    QCCommandDB db;
    db.ParseLine(c.line);
    const auto* record = dynamic_cast<const QCCommand*>(db.Lookup(c.name));
    ASSERT_NE(record, nullptr) << c.line;
    EXPECT_EQ(record->name, c.name) << c.line;
    EXPECT_EQ(record->code, c.code) << c.line;
    EXPECT_EQ(record->subsystemId, c.subsystemId) << c.line;
    EXPECT_EQ(record->subsystemCommand, c.subsystemCommand) << c.line;
    EXPECT_EQ(record->hasSubsystem, c.hasSubsystem) << c.line;
    EXPECT_EQ(record->timeout, c.timeout) << c.line;
  }
}

TEST_F(CommandDBTest, TestCommandLinesKeepEveryColumn) {
  TestCommandDB db;
  db.ParseLine("FLASH|0x0101|0|4|7|12000|");
  db.ParseLine("ReadImei|2a|1|0|0||");
  const auto* flash = dynamic_cast<const TestCommand*>(db.Lookup("FLASH"));
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->code, 0x0101u);
  EXPECT_EQ(flash->anyLength, 0);
  EXPECT_EQ(flash->payloadLength, 4);
  EXPECT_EQ(flash->reserved, 7);
  EXPECT_EQ(flash->timeout, 12000);
  const auto* imei = dynamic_cast<const TestCommand*>(db.Lookup("ReadImei"));
  ASSERT_NE(imei, nullptr);
  EXPECT_EQ(imei->code, 0x2Au);
  EXPECT_EQ(imei->anyLength, 1);
  EXPECT_EQ(imei->timeout, 0);
}

TEST_F(CommandDBTest, QcNamesMatchWithoutCaseOtherFamiliesExactly) {
  QCCommandDB qc;
  qc.ParseLine("MixedCase|0c|||100|");
  for (const char* name : {"MixedCase", "MIXEDCASE", "mixedcase"}) {
    EXPECT_NE(qc.Lookup(name), nullptr) << name;
  }
  TestCommandDB tests;
  tests.ParseLine("MixedCase|1|1|0|0|100|");
  BootCommandDB boot;
  boot.ParseLine("MixedCase|0|0|0||100|");
  for (CommandDB* db : {static_cast<CommandDB*>(&tests), static_cast<CommandDB*>(&boot)}) {
    EXPECT_NE(db->Lookup("MixedCase"), nullptr);
    EXPECT_EQ(db->Lookup("MIXEDCASE"), nullptr);
  }
}

TEST_F(CommandDBTest, CommandTimeoutFallsBackTo8000) {
  TestCommandDB db;
  db.ParseLine("OWN|1|1|0|0|1234|");
  db.ParseLine("ZERO|1|1|0|0|0|");
  db.ParseLine("EMPTY|1|1|0|0||");
  db.ParseLine("MISSING|1|1|0|0");
  const std::pair<const char*, uint32_t> cases[] = {
      {"OWN", 1234}, {"ZERO", 8000}, {"EMPTY", 8000}, {"MISSING", 8000}, {"NONE", 8000}};
  for (const auto& [name, timeout] : cases) EXPECT_EQ(db.GetCommandTimeout(name), timeout) << name;
}

// A negative time-out column would wait weeks as an unsigned wait: it reads
// as 0, which gives the default, in every family.
TEST_F(CommandDBTest, NegativeTimeoutInALineGivesTheDefault) {
  BootCommandDB boot;
  QCCommandDB qc;
  TestCommandDB test;
  boot.ParseLine("NEG|0|0|1|VER|-300|");
  qc.ParseLine("Neg|0C|||-1|");
  test.ParseLine("NEG|1|1|0|0|-2147483648|");
  const std::pair<CommandDB*, const char*> cases[] = {{&boot, "NEG"}, {&qc, "neg"}, {&test, "NEG"}};
  for (const auto& [db, name] : cases) {
    EXPECT_EQ(db->GetCommandTimeout(name), CommandDB::kDefaultTimeoutMs) << name;
    EXPECT_EQ(db->Lookup(name)->GetTimeout(), 0u) << name;
  }
}

TEST_F(CommandDBTest, MissingSettingGives16WithoutLookingForAFile) {
  NameCommandFiles("", "", "");
  BootCommandDB db;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(db.Load(), kLoadFailed);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CommandDBTest, MissingFileIsLookedForAgainAtEveryLoad) {
  NameCommandFiles("boot_missing.txt", "", "");
  RemoveCommandFile("boot_missing.txt");
  BootCommandDB db;
  EXPECT_EQ(db.Load(), kLoadFailed);
  EXPECT_TRUE(
      log_.Contains("Command DB file (" + TestDirectory() + "boot_missing.txt) NOT found."));
  WriteCommandFile("boot_missing.txt", "LATE|0|0|0||5|\n");
  EXPECT_EQ(db.Load(), kOk);
  EXPECT_TRUE(db.IsLoaded());
  EXPECT_EQ(db.GetCommandTimeout("LATE"), 5u);
}

TEST_F(CommandDBTest, FileLoadsOnceAndReportsEachStep) {
  WriteCommandFile("qc_once.txt", "Version|00|||300|\r\nStatus|0c|||400|\n\nLast|7e|||500|");
  NameCommandFiles("", "qc_once.txt", "");
  QCCommandDB db;
  ASSERT_EQ(db.Load(), kOk);
  EXPECT_TRUE(log_.Contains("Loading command DB (qc_once.txt)..."));
  EXPECT_TRUE(
      log_.Contains("Command DB (" + TestDirectory() + "qc_once.txt) is loaded successfully"));
  // CR LF, LF and a last line without a line end all end a record.
  EXPECT_EQ(db.GetCommandTimeout("version"), 300u);
  EXPECT_EQ(db.GetCommandTimeout("status"), 400u);
  EXPECT_EQ(db.GetCommandTimeout("last"), 500u);
  // A changed file takes effect only in a new database.
  WriteCommandFile("qc_once.txt", "Version|00|||999|\n");
  EXPECT_EQ(db.Load(), kOk);
  EXPECT_TRUE(log_.Contains("Command DB (qc_once.txt) is already loaded"));
  EXPECT_EQ(db.GetCommandTimeout("version"), 300u);
}

// Files written on old systems end their lines with CR alone; a file may mix
// the three line ends. Each ends one line, and two CRs end two.
TEST_F(CommandDBTest, CrOnlyLineEndsSeparateTheCommands) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"CR", "First|00|||100|\rSecond|0c|||200|\rThird|29|||300|\r"},
      {"mixed", "First|00|||100|\r\nSecond|0c|||200|\rThird|29|||300|\n"},
      {"CR, no end at the last line", "First|00|||100|\rSecond|0c|||200|\r\rThird|29|||300|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCommandFile("qc_cr.txt", c.text);
    NameCommandFiles("", "qc_cr.txt", "");
    QCCommandDB db;
    ASSERT_EQ(db.Load(), kOk);
    EXPECT_EQ(db.GetCommandTimeout("first"), 100u);
    EXPECT_EQ(db.GetCommandTimeout("second"), 200u);
    EXPECT_EQ(db.GetCommandTimeout("third"), 300u);
    // No line keeps a CR: the names are whole.
    EXPECT_EQ(db.Lookup("third\r"), nullptr);
  }
}

TEST_F(CommandDBTest, PathThatIsNoReadableFileFailsToOpen) {
  std::filesystem::create_directories(TestDirectory() + "a_directory.txt");
  NameCommandFiles("", "", "a_directory.txt");
  TestCommandDB db;
  EXPECT_EQ(db.Load(), kLoadFailed);
  EXPECT_TRUE(
      log_.Contains("Fail to open command DB file (" + TestDirectory() + "a_directory.txt)."));
  EXPECT_FALSE(db.IsLoaded());
}

TEST_F(CommandDBTest, FirstLoadsOfOneDatabaseFromManyThreadsParseTheFileOnce) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "CMD" + std::to_string(i) + "|1|1|0|0|" + std::to_string(i + 1) + "|\n";
  WriteCommandFile("tc_race.txt", text);
  NameCommandFiles("", "", "tc_race.txt");
  TestCommandDB db;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (db.Load() == kOk && db.GetCommandTimeout("CMD1999") == 2000u) ++ok;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(log_.Matching("Loading command DB (tc_race.txt)...").size(), 1u);
  EXPECT_EQ(log_.Matching("Command DB (tc_race.txt) is already loaded").size(), 7u);
}

TEST_F(CommandDBTest, TestCommandsWithoutAProtocolForTheIdGive14And15) {
  TestCommandDB db;
  db.ParseLine("CMD|1|1|0|0|0|");
  CommandRequest request = {};
  std::strcpy(request.commandName, "CMD");
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  CommandExchange exchange;
  EXPECT_EQ(db.GetProtocol(3), nullptr);
  EXPECT_EQ(db.Encode(3, buffer, &length, request, exchange), kNoEncodeProtocol);
  uint8_t data[8];
  uint32_t dataLength = sizeof data;
  CommandResponse response = {0, data, &dataLength};
  EXPECT_EQ(db.Decode(3, buffer, 4, &response, exchange), kBadReply);
}

TEST_F(CommandDBTest, BootEncodeOfAnUnknownNameGives17) {
  BootCommandDB db;
  db.ParseLine("KNOWN|0|0|0||0|");
  CommandRequest request = {};
  std::strcpy(request.commandName, "UNKNOWN");
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  CommandExchange exchange;
  EXPECT_EQ(db.Encode(0, buffer, &length, request, exchange), kNoBootCommand);
  EXPECT_EQ(length, sizeof buffer);
}

}  // namespace
}  // namespace plx::test
