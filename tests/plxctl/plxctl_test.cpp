// plxctl on lab machines: what each command prints for people and for
// scripts, its failures and exit statuses, `watch` on a terminal while
// phones come and go, and the demo station's five phones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "plx/plx_core.h"
#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0 = 1\n"
    "[USB_INTERFACE]\npid_61fe.Halvex USB Modem = 3\npid_61fe.Halvex Diag Port = 21\n"
    "pid_6200.Halvex Flash Port = 1000\n";
constexpr char kEscape = '\033';

class PlxctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), kSettings);
    lab_ = PlxctlRunner::Example("labs/h100_phone.json");
  }

  Outcome Plxctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir_, "--lab", lab_});
    return PlxctlRunner::Run(args);
  }

  json Json(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    const Outcome outcome = Plxctl(args);
    EXPECT_EQ(outcome.status, status) << outcome.err;
    return json::parse(outcome.out);
  }

  std::string dir_;
  std::string lab_;
};

TEST_F(PlxctlTest, ListNamesEveryPhoneWithItsPortAndTypes) {
  const json list = Json({"list"});
  ASSERT_EQ(list["devices"].size(), 2u);
  const json& first = list["devices"][0];
  EXPECT_EQ(first["id"], 0);
  EXPECT_EQ(first["tid"], "0.3");
  EXPECT_EQ(first["hubTid"], "0");
  EXPECT_EQ(first["port"], 3);
  EXPECT_EQ(first["pid"], "pid_61fe");
  EXPECT_EQ(first["product"], "H100 Phone");
  EXPECT_EQ(first["types"], json({3, 18, 21}));  // modem, storage, diagnostic port
  const json& second = list["devices"][1];
  EXPECT_EQ(second["tid"], "0.2.1");
  EXPECT_EQ(second["hubTid"], "0.2");
  EXPECT_EQ(second["types"], json({1000}));

  const Outcome human = Plxctl({"list"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out.find(kEscape), std::string::npos) << "colour on a pipe";
  std::istringstream lines(human.out);
  std::string header, row0, row1;
  std::getline(lines, header);
  std::getline(lines, row0);
  std::getline(lines, row1);
  EXPECT_NE(header.find("TID"), std::string::npos);
  EXPECT_NE(row0.find("0.3"), std::string::npos);
  EXPECT_NE(row0.find("3,18,21"), std::string::npos);
  EXPECT_NE(row1.find("0.2.1"), std::string::npos);
  EXPECT_NE(row1.find("1000"), std::string::npos);
}

TEST_F(PlxctlTest, TreeDrawsHubsPortsAndPhones) {
  const json tree = Json({"tree"});
  ASSERT_EQ(tree["controllers"].size(), 1u);
  const json& root = tree["controllers"][0]["rootHub"];
  EXPECT_NE(tree["controllers"][0]["controller"].get<std::string>().find("dev_293c"),
            std::string::npos);
  EXPECT_EQ(root["tid"], "0");
  ASSERT_EQ(root["ports"].size(), 6u);
  const json& hubPort = root["ports"][1];
  EXPECT_EQ(hubPort["tid"], "0.2");
  ASSERT_TRUE(hubPort.contains("hub"));
  EXPECT_EQ(hubPort["hub"]["portCount"], 4);
  EXPECT_EQ(hubPort["hub"]["ports"][0]["device"]["id"], 1);
  EXPECT_EQ(root["ports"][2]["device"]["id"], 0);
  EXPECT_FALSE(root["ports"][3].contains("device"));

  const Outcome human = Plxctl({"tree"});
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("├── 0.2  hub (4 ports)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("│   ├── 0.2.1  device 1  H100 Phone"), std::string::npos);
  EXPECT_NE(human.out.find("└── 0.6"), std::string::npos);
}

// A setup mistake (settings that serve no vendor) must not look like an
// empty station: the refused phones are counted, listed with --all and
// drawn at their ports with the reason.
TEST_F(PlxctlTest, PhonesOfAVendorNotServedAreShownWithTheReason) {
  dir_ = PlxctlRunner::MakeDirectory("NoVendor", "[USB_INTERFACE]\n");
  const Outcome plain = Plxctl({"list"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("no phones attached\n2 device(s) present without a session"),
            std::string::npos)
      << plain.out;

  const json list = Json({"list", "--all"});
  EXPECT_TRUE(list["devices"].empty());
  ASSERT_EQ(list["unserved"].size(), 2u);
  std::map<std::string, json> byTid;
  for (const json& entry : list["unserved"]) byTid[entry["tid"]] = entry;
  ASSERT_EQ(byTid.count("0.3"), 1u);
  EXPECT_EQ(byTid["0.3"]["reasonCode"], PLX_UNSERVED_VENDOR);
  EXPECT_EQ(byTid["0.3"]["vid"], "vid_f1a0");
  EXPECT_EQ(byTid["0.3"]["pid"], "pid_61fe");
  EXPECT_EQ(byTid["0.3"]["port"], 3);
  EXPECT_EQ(byTid.count("0.2.1"), 1u);

  const Outcome all = Plxctl({"list", "--all"});
  EXPECT_NE(all.out.find("no session: its vendor is not served"), std::string::npos) << all.out;
  const json tree = Json({"tree"});
  EXPECT_EQ(tree["controllers"][0]["rootHub"]["ports"][2]["unserved"]["reasonCode"],
            PLX_UNSERVED_VENDOR);
  const Outcome drawn = Plxctl({"tree"});
  EXPECT_NE(drawn.out.find("0.3  no session: its vendor is not served"), std::string::npos)
      << drawn.out;
}

TEST_F(PlxctlTest, InfoGivesStringsDescriptorsAndInterfaces) {
  const json info = Json({"info", "0"});
  EXPECT_EQ(info["serialNumber"], "H100A0001");
  EXPECT_EQ(info["manufacturer"], "Halvex");
  EXPECT_EQ(info["tid"], "0.3");
  EXPECT_EQ(info["types"], json({3, 18, 21}));
  // The interfaces that have objects: the modem, the diagnostic port and the
  // storage.
  ASSERT_EQ(info["interfaces"].size(), 3u);
  std::map<int, std::string> byNumber;
  for (const json& entry : info["interfaces"]) byNumber[entry["number"]] = entry["interfaceString"];
  EXPECT_EQ(byNumber, (std::map<int, std::string>{
                          {0, "Halvex USB Modem"}, {1, "Halvex Diag Port"}, {3, "Storage"}}));
  EXPECT_GT(info["configurationLength"].get<int>(), 9);

  const Outcome human = Plxctl({"info", "1"});
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("serial number   H100A0002"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("0.2.1  (hub 0.2, port 1)"), std::string::npos);
}

TEST_F(PlxctlTest, SwitchWaitsForThePhoneAndNamesItsId) {
  const json result = Json({"switch", "0", "5"});
  EXPECT_EQ(result["back"]["id"], 0);
  EXPECT_EQ(result["back"]["tid"], "0.3");
  EXPECT_EQ(result["back"]["pid"], "pid_6200");
  EXPECT_EQ(result["back"]["types"], json({1000}));
}

TEST_F(PlxctlTest, WriteReportsTheBytesWritten) {
  EXPECT_EQ(Json({"write", "0", "3", "41 54 0d"})["written"], 3);
  const Outcome human = Plxctl({"write", "0", "3", "0x41540d"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "3 bytes written\n");
}

TEST_F(PlxctlTest, FailuresNameTheirCodeAndExitNonZero) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // on stderr
    int code;             // in the JSON error; -1 for none
  };
  const Case cases[] = {
      {{"info", "7"}, "info 7: 4: no such device (PLX_RESULT_NO_DEVICE)", 4},
      {{"switch", "7", "5"}, "switch 7: 4: no such device (PLX_RESULT_NO_DEVICE)", 4},
      {{"read", "0", "99"}, "read 0: 4: no such device, or it has no interface of that type", 4},
      {{"write", "0", "0", "00"}, "write 0: 8: the interface type is 0", 8},
      {{"run", "0", "21", "VERSION"},
       "run VERSION: 16: the command database did not load (DATABASE_NOT_LOADED)",
       16},
  };
  for (const Case& c : cases) {
    const Outcome human = Plxctl(c.args);
    EXPECT_EQ(human.status, 1) << c.message;
    EXPECT_NE(human.err.find(c.message), std::string::npos) << human.err;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const Outcome scripted = Plxctl(args);
    EXPECT_EQ(scripted.status, 1);
    const json error = json::parse(scripted.out)["error"];
    if (c.code >= 0) {
      EXPECT_EQ(error["code"], c.code) << c.message;
      EXPECT_FALSE(error["name"].get<std::string>().empty());
    } else {
      EXPECT_FALSE(error.contains("code"));
    }
  }
}

TEST_F(PlxctlTest, RefusedLabAndCommandLines) {
  const std::string broken = dir_ + "/broken.json";
  std::ofstream(broken) << "{ \"controllers\": [ { \"ports\": \"four\" } ] }";
  const Outcome lab = PlxctlRunner::Run({"--dir", dir_, "--lab", broken, "list"});
  EXPECT_EQ(lab.status, 1);
  EXPECT_NE(lab.err.find("lab: 2: the lab file is refused (PLX_LAB_E_LAB_FILE): " + broken),
            std::string::npos)
      << lab.err;

  const std::vector<std::vector<std::string>> refused = {
      {},                                  // no command
      {"info"},                            // no ID
      {"info", "x"},                       // not a number
      {"frobnicate"},                      // no such command
      {"--lab", "/no/such/file", "list"},  // no lab file
      {"watch", "--for", "-1"},            // not positive
  };
  for (const auto& args : refused) {
    const Outcome outcome = PlxctlRunner::Run(args);
    EXPECT_NE(outcome.status, 0) << testing::PrintToString(args);
    EXPECT_FALSE(outcome.err.empty()) << testing::PrintToString(args);
  }
}

TEST_F(PlxctlTest, HelpOfEveryCommandNamesItsArguments) {
  struct Case {
    std::string command;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"",
       {"list", "watch", "tree", "info", "switch", "run", "read", "write", "wait", "--lab", "--dir",
        "--json"}},
      {"list", {"topology ID", "--sort"}},
      {"watch", {"--for", "--lab-script"}},
      {"tree", {"hubs"}},
      {"info", {"ID"}},
      {"switch", {"ID", "@PORT", "serial:", "MODE", "--timeout", "--all", "--type", "--pid"}},
      {"run", {"ID", "TYPE", "COMMAND", "--data", "--timeout", "--all", "--lab-script"}},
      {"read", {"ID", "TYPE", "--max", "--timeout", "serial port", "--pid"}},
      {"write", {"ID", "TYPE", "HEX", "--type"}},
      {"wait", {"PHONE", "--count", "--type", "--pid", "--timeout", "--lab-script"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    if (!c.command.empty()) args.push_back(c.command);
    args.push_back("--help");
    const Outcome outcome = PlxctlRunner::Run(args);
    EXPECT_EQ(outcome.status, 0) << c.command;
    for (const std::string& word : c.mentions) {
      EXPECT_NE(outcome.out.find(word), std::string::npos) << c.command << ": " << word;
    }
  }
}

// The lab script plugs a phone, switches it and pulls it while watch runs.
class WatchTest : public PlxctlTest {
 protected:
  void SetUp() override {
    PlxctlTest::SetUp();
    script_ = dir_ + "/script.txt";
    std::ofstream(script_) << "# a phone comes, switches, goes\n"
                              "100 plug 0.4 H100 2 W1\n"
                              "400 switch 0.4 5\n"
                              "2500 unplug 0.4\n";
  }
  std::string script_;
};

TEST_F(WatchTest, OnATerminalInColour) {
  const Outcome outcome = PlxctlRunner::RunOnTerminal(
      {"--dir", dir_, "--lab", lab_, "watch", "--for", "3.5", "--lab-script", script_});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_NE(outcome.out.find(kEscape), std::string::npos) << "no colour on a terminal";
  // Device 2 arrives in mode 2, leaves for the switch, comes back in mode 5
  // with the same ID on the same port, and leaves.
  const std::string plain = [&] {
    std::string text;
    for (size_t at = 0; at < outcome.out.size(); ++at) {
      if (outcome.out[at] == kEscape) {
        at = outcome.out.find('m', at);
        if (at == std::string::npos) break;
        continue;
      }
      text += outcome.out[at];
    }
    return text;
  }();
  const size_t arrived = plain.find("+ arrival  device 2  type 21");
  const size_t left = plain.find("- removal  device 2  type 21");
  const size_t back = plain.find("+ arrival  device 2  type 1000");
  const size_t gone = plain.find("- removal  device 2  type 1000");
  ASSERT_NE(arrived, std::string::npos) << plain;
  ASSERT_NE(left, std::string::npos) << plain;
  ASSERT_NE(back, std::string::npos) << plain;
  ASSERT_NE(gone, std::string::npos) << plain;
  EXPECT_LT(arrived, left);
  EXPECT_LT(left, back);
  EXPECT_LT(back, gone);
}

TEST_F(WatchTest, JsonLinesOnAPipe) {
  const Outcome outcome = Plxctl({"--json", "watch", "--for", "3.5", "--lab-script", script_});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out.find(kEscape), std::string::npos);
  std::istringstream lines(outcome.out);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  std::vector<std::string> ofTwo;
  for (const json& event : events) {
    EXPECT_TRUE(event.contains("time"));
    EXPECT_TRUE(event.contains("path"));
    if (event["id"] != 2) continue;
    for (int type : event["types"])
      ofTwo.push_back(event["event"].get<std::string>() + " " + std::to_string(type));
  }
  EXPECT_EQ(ofTwo,
            (std::vector<std::string>{"arrival 3", "arrival 21", "arrival 18", "removal 3",
                                      "removal 21", "removal 18", "arrival 1000", "removal 1000"}));
}

// The demo station (examples/station.*) with its own settings and command
// databases: five phones of five kinds, each with the types its interface
// objects give it.
class StationTest : public PlxctlTest {
 protected:
  void SetUp() override {
    PlxctlTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy_file(PlxctlRunner::Example("station.ini"), dir_ + "/plx_core.ini",
                  fs::copy_options::overwrite_existing);
    fs::copy(PlxctlRunner::Example("commands"), dir_ + "/commands", fs::copy_options::recursive);
    lab_ = PlxctlRunner::Example("station.json");
  }

  // The device ID of the phone with `pid`; -1 when none has it.
  int IdOf(const std::string& pid) {
    const json list = Json({"list"});
    for (const json& device : list["devices"]) {
      if (device["pid"] == pid) return device["id"];
    }
    return -1;
  }
};

struct StationPhone {
  std::string pid;
  std::string tid;
  std::vector<int> types;
};

const StationPhone kStationPhones[] = {
    {"pid_6210", "0.1.1", {3, 21}},  // Q7: AT modem and QC diagnostic port
    {"pid_6220", "0.1.2", {2}},      // T5: R3X test commands
    {"pid_6230", "0.2.1", {2, 21}},  // N3: the services of its RNDIS adapter
    {"pid_6251", "0.2.2", {28}},     // A9 in its boot loader: fastboot over WinUSB
    {"pid_6240", "0.3", {18}},       // D2: a disk until it is switched
};

// Every device of a tree's hub node and the hubs below it, by topology ID.
void CollectDevices(const json& hub, std::map<std::string, json>& byTid) {
  for (const json& port : hub["ports"]) {
    if (port.contains("device")) byTid[port["tid"]] = port["device"];
    if (port.contains("hub")) CollectDevices(port["hub"], byTid);
  }
}

TEST_F(StationTest, ListAndTreeGiveEveryPhoneItsTypes) {
  const json list = Json({"list"});
  std::map<std::string, json> listed;
  for (const json& device : list["devices"]) listed[device["pid"]] = device;
  const json tree = Json({"tree"});
  std::map<std::string, json> drawn;
  for (const json& controller : tree["controllers"]) CollectDevices(controller["rootHub"], drawn);
  EXPECT_EQ(listed.size(), std::size(kStationPhones)) << list.dump(2);
  EXPECT_EQ(drawn.size(), std::size(kStationPhones));
  for (const StationPhone& phone : kStationPhones) {
    ASSERT_TRUE(listed.count(phone.pid)) << phone.pid;
    EXPECT_EQ(listed[phone.pid]["tid"], phone.tid) << phone.pid;
    EXPECT_EQ(listed[phone.pid]["types"], json(phone.types)) << phone.pid;
    ASSERT_TRUE(drawn.count(phone.tid)) << phone.tid;
    EXPECT_EQ(drawn[phone.tid]["pid"], phone.pid) << phone.tid;
    EXPECT_EQ(drawn[phone.tid]["types"], json(phone.types)) << phone.tid;
  }
}

TEST_F(StationTest, NetworkPhoneShowsItsAddress) {
  const json info = Json({"info", std::to_string(IdOf("pid_6230"))});
  EXPECT_EQ(info["networkAddress"].get<std::string>().rfind("127.", 0), 0u) << info.dump(2);
  EXPECT_EQ(info["types"], json({2, 21}));
}

// The demo's commands: over a diagnostic port, an R3X interface, a network
// service and a fastboot interface.
TEST_F(StationTest, EveryKindOfInterfaceAnswersItsCommand) {
  struct Case {
    std::string pid;
    std::string type;
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"pid_6210", "21", "Version", "Dec 01 202612:00:00Nov 20 202609:30:00LABDIAG1"},
      {"pid_6220", "2", "VERSION", "T5-2.4.1"},
      {"pid_6230", "2", "VERSION", "N3-1.0.7"},
      {"pid_6251", "28", "getvar:version", "OKAY0.4"},
  };
  for (const Case& c : cases) {
    const json reply = Json({"run", std::to_string(IdOf(c.pid)), c.type, c.command});
    EXPECT_EQ(reply["text"], c.reply) << c.pid << " " << c.command;
  }
}

TEST_F(StationTest, DiskPhoneIsSwitchedAndKeepsItsId) {
  const int disk = IdOf("pid_6240");
  const json result = Json({"switch", std::to_string(disk), "2"});
  EXPECT_EQ(result["back"]["id"], disk);
  EXPECT_EQ(result["back"]["tid"], "0.3");
  EXPECT_EQ(result["back"]["pid"], "pid_6241");
  EXPECT_EQ(result["back"]["types"], json({21}));
}

// The station's script takes the A9 out of its boot loader: the same ID
// comes back with its ADB interface.
TEST_F(StationTest, ScriptTakesTheFastbootPhoneToAdb) {
  const int a9 = IdOf("pid_6251");
  const Outcome outcome = Plxctl(
      {"--json", "watch", "--for", "3", "--lab-script", PlxctlRunner::Example("station.script")});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  std::istringstream lines(outcome.out);
  std::vector<std::string> ofA9;
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line);
    if (event["id"] != a9) continue;
    for (int type : event["types"])
      ofA9.push_back(event["event"].get<std::string>() + " " + std::to_string(type));
  }
  EXPECT_EQ(ofA9, (std::vector<std::string>{"arrival 28", "removal 28", "arrival 23"}));
}

}  // namespace
}  // namespace plxctl::test
