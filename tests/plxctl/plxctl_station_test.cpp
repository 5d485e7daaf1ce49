// plxctl on a station of 17 phones on two levels of hubs
// (examples/labs/station17.json): 16 Q7 phones on the ports of four hubs
// below two hubs, a T5 on the root hub. Phones named by port and serial
// number across starts whose device IDs differ, commands on many phones at
// once (one of them pulled meanwhile), and waits for phones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "plx/plx_core.h"
#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

constexpr size_t kQ7Phones = 16;
constexpr size_t kPhones = 17;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ports of the Q7 phones: 0.A.B.C below the hubs 0.1, 0.2 and theirs.
std::set<std::string> Q7Ports() {
  std::set<std::string> ports;
  for (int a = 1; a <= 2; ++a)
    for (int b = 1; b <= 2; ++b)
      for (int c = 1; c <= 4; ++c)
        ports.insert("0." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c));
  return ports;
}

class PlxctlStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), "");
    fs::copy_file(PlxctlRunner::Example("station.ini"), dir_ + "/plx_core.ini",
                  fs::copy_options::overwrite_existing);
    fs::copy(PlxctlRunner::Example("commands"), dir_ + "/commands", fs::copy_options::recursive);
    lab_ = PlxctlRunner::Example("labs/station17.json");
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

  // A batch's JSON lines: the phones' lines by port, and the summary.
  std::map<std::string, json> BatchLines(const Outcome& outcome, json& summary) {
    std::map<std::string, json> byPort;
    for (const std::string& line : Lines(outcome.out)) {
      const json record = json::parse(line);
      if (record.contains("summary")) {
        summary = record["summary"];
        continue;
      }
      EXPECT_EQ(byPort.count(record["tid"]), 0u) << "two lines for " << record["tid"];
      byPort[record["tid"]] = record;
    }
    return byPort;
  }

  std::string Script(const std::string& name, const std::string& steps) {
    const std::string file = dir_ + "/" + name;
    std::ofstream(file) << steps;
    return file;
  }

  // The station with the phone on `port` left out.
  std::string LabWithout(const std::string& port) {
    std::ifstream in(lab_);
    json lab = json::parse(in);
    json& plugged = lab["plugged"];
    for (auto at = plugged.begin(); at != plugged.end(); ++at) {
      if ((*at)["port"] == port) {
        plugged.erase(at);
        break;
      }
    }
    const std::string file = dir_ + "/without.json";
    std::ofstream(file) << lab.dump();
    return file;
  }

  std::string dir_;
  std::string lab_;
};

TEST_F(PlxctlStationTest, ListShowsSerialsAndVendorsSortedByPort) {
  const json list = Json({"list", "--sort", "port"});
  ASSERT_EQ(list["devices"].size(), kPhones);
  std::vector<std::string> ports;
  for (const json& device : list["devices"]) {
    ports.push_back(device["tid"]);
    EXPECT_EQ(device["vid"], "vid_f1a0");
  }
  // In the order of the ports, not of the IDs (the T5 on 0.3 has ID 0).
  const std::set<std::string> q7 = Q7Ports();
  std::vector<std::string> expected(q7.begin(), q7.end());
  expected.push_back("0.3");
  EXPECT_EQ(ports, expected);
  EXPECT_EQ(list["devices"][0]["serial"], "Q7-S0001");
  EXPECT_EQ(list["devices"][16]["serial"], "T5-S0005");

  const Outcome human = Plxctl({"list", "--sort", "port"});
  const std::vector<std::string> lines = Lines(human.out);
  ASSERT_EQ(lines.size(), kPhones + 1) << human.out;
  EXPECT_NE(lines[0].find("VID"), std::string::npos);
  EXPECT_NE(lines[0].find("SERIAL"), std::string::npos);
  EXPECT_NE(lines[1].find("0.1.1.1"), std::string::npos);
  EXPECT_NE(lines[1].find("vid_f1a0  pid_6210  Q7-S0001"), std::string::npos) << lines[1];
  EXPECT_NE(lines[17].find("T5-S0005"), std::string::npos) << lines[17];
}

// Port 10 comes after port 9, and a phone below a hub on port 2 before
// both: the order of the ports, not of their texts.
TEST_F(PlxctlStationTest, SortByPortComparesNumbers) {
  std::ifstream in(lab_);
  json lab = json::parse(in);
  lab["controllers"][0]["ports"] = 12;
  lab["plugged"] = json::array({{{"port", "0.10"}, {"model", "T5"}, {"mode", 2}},
                                {{"port", "0.9"}, {"model", "T5"}, {"mode", 2}},
                                {{"port", "0.2.1.1"}, {"model", "T5"}, {"mode", 2}}});
  lab_ = dir_ + "/wide.json";
  std::ofstream(lab_) << lab.dump();
  std::vector<std::string> ports;
  const json list = Json({"list", "--sort", "port"});
  for (const json& device : list["devices"]) ports.push_back(device["tid"]);
  EXPECT_EQ(ports, (std::vector<std::string>{"0.2.1.1", "0.9", "0.10"}));
}

// With the phone on 0.1.1.2 pulled, every later phone has another device ID
// at the next start; its port and serial number still name it.
TEST_F(PlxctlStationTest, PortAndSerialNameThePhoneWhoseIdMoved) {
  const json before = Json({"info", "@0.1.2.3"});
  lab_ = LabWithout("0.1.1.2");
  const json after = Json({"info", "@0.1.2.3"});
  EXPECT_NE(before["id"], after["id"]) << "the IDs did not move: the test shows nothing";
  EXPECT_EQ(before["serialNumber"], "Q7-S0007");
  EXPECT_EQ(after["serialNumber"], "Q7-S0007");
  EXPECT_EQ(after["serial"], "Q7-S0007");
  const json bySerial = Json({"info", "serial:Q7-S0007"});
  EXPECT_EQ(bySerial["tid"], "0.1.2.3");
  EXPECT_EQ(bySerial["id"], after["id"]);
  const json byId = Json({"info", std::to_string(after["id"].get<int>())});
  EXPECT_EQ(byId["tid"], "0.1.2.3");

  // Each selector kind of run, read and write reaches the same phone.
  for (const char* phone : {"@0.1.2.3", "serial:Q7-S0007"}) {
    EXPECT_EQ(Json({"run", phone, "21", "Version"})["id"], after["id"]) << phone;
    EXPECT_EQ(Json({"read", phone, "21", "--max", "1", "--timeout", "100"})["id"], after["id"]);
    EXPECT_EQ(Json({"write", phone, "3", "41540d"})["written"], 3) << phone;
  }
}

TEST_F(PlxctlStationTest, SelectorsThatNameNoPhone) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"info", "@0.4"},
       1,
       "info @0.4: 4: no such device (PLX_RESULT_NO_DEVICE): no phone on port 0.4"},
      {{"info", "@0.1.1"}, 1, "no phone on port 0.1.1"},  // a hub's port
      {{"run", "serial:Q7-S9999", "21", "Version"}, 1, "no phone with serial number Q7-S9999"},
      {{"switch", "@0.4", "5"}, 1, "switch @0.4: 4: no such device"},
      {{"run", "--type", "28", "28", "getvar:version"}, 1, "no phone matches --type 28"},
      {{"run", "--pid", "pid_7777", "2", "VERSION"}, 1, "no phone matches --pid pid_7777"},
      {{"run", "--pid", "77", "2", "VERSION"}, 1, "is not a product ID"},
      // A selection's failure names the command alone (it said "read : no phone").
      {{"read", "--type", "28", "28"}, 1, "plxctl: error: read: no phone matches --type 28"},
      {{"write", "--pid", "pid_7777", "2", "00"}, 1, "error: write: no phone matches --pid"},
      {{"switch", "--type", "28", "5"}, 1, "plxctl: error: switch: no phone matches --type 28"},
      {{"info", "@0..1"}, 2, "is not a port"},
      {{"info", "@"}, 2, "is not a port"},
      {{"info", "serial:"}, 2, "names no serial number"},
      {{"info", "65535"}, 2, "names no phone"},
      {{"run", "@0.3", "2"}, 2, "expected [PHONE] TYPE COMMAND"},
      {{"run", "--all", "@0.3", "2", "VERSION"}, 2, "without PHONE"},
      {{"read", "--all", "--type", "21", "21"}, 2, "excludes"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Plxctl(c.args);
    EXPECT_EQ(outcome.status, c.status) << testing::PrintToString(c.args) << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos)
        << testing::PrintToString(c.args) << outcome.err;
  }
}

TEST_F(PlxctlStationTest, SerialOfTwoPhonesNamesNeither) {
  std::ifstream in(lab_);
  json lab = json::parse(in);
  lab["plugged"][1]["serial"] = "Q7-S0001";
  lab_ = dir_ + "/twins.json";
  std::ofstream(lab_) << lab.dump();
  const Outcome outcome = Plxctl({"info", "serial:Q7-S0001"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("it names 2 phones"), std::string::npos) << outcome.err;
}

TEST_F(PlxctlStationTest, BatchRunsOnSixteenPhonesAtOnce) {
  const Outcome outcome = Plxctl({"--json", "run", "--type", "21", "21", "Version"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  json summary;
  const std::map<std::string, json> lines = BatchLines(outcome, summary);
  std::set<std::string> ports;
  for (const auto& [port, line] : lines) {
    ports.insert(port);
    EXPECT_TRUE(line["ok"]) << line.dump();
    EXPECT_EQ(line["text"], "Dec 01 202612:00:00Nov 20 202609:30:00LABDIAG1");
    EXPECT_EQ(line["product"], "Q7 Diag Phone");
    EXPECT_TRUE(line["serial"].get<std::string>().rfind("Q7-S", 0) == 0) << line.dump();
    EXPECT_TRUE(line.contains("ms"));
    EXPECT_TRUE(line.contains("id"));
  }
  EXPECT_EQ(ports, Q7Ports());
  EXPECT_EQ(summary,
            json({{"phones", kQ7Phones}, {"ok", kQ7Phones}, {"failed", 0}, {"ms", summary["ms"]}}));

  // On every phone the T5 fails, having no diagnostic port: its line says
  // so, and the exit status.
  const Outcome all = Plxctl({"run", "--all", "21", "Version"});
  EXPECT_EQ(all.status, 1);
  const std::vector<std::string> text = Lines(all.out);
  ASSERT_EQ(text.size(), kPhones + 1) << all.out;
  size_t failed = 0;
  for (size_t at = 0; at < kPhones; ++at) {
    if (text[at].find("  failed: 8: the device has no interface of that type") ==
        std::string::npos) {
      continue;
    }
    ++failed;
    EXPECT_EQ(text[at].rfind("0.3  device ", 0), 0u) << text[at];
    EXPECT_NE(text[at].find("T5 Test Phone"), std::string::npos) << text[at];
  }
  EXPECT_EQ(failed, 1u) << all.out;
  EXPECT_EQ(text.back().rfind("17 phones: 16 ok, 1 failed, ", 0), 0u) << text.back();
  EXPECT_EQ(all.err.find("done"), std::string::npos) << "a live count on a pipe";

  // By product ID: the T5 alone.
  const Outcome t5 = Plxctl({"--json", "run", "--pid", "PID_6220", "2", "VERSION"});
  EXPECT_EQ(t5.status, 0) << t5.err;
  const std::map<std::string, json> t5Lines = BatchLines(t5, summary);
  ASSERT_EQ(t5Lines.size(), 1u);
  EXPECT_EQ(t5Lines.begin()->second["text"], "T5-2.4.1");
}

// The phone on 0.1.2.3 is pulled while every diagnostic port waits for
// bytes that do not come (a serial port's read waits 2 s and 1 ms a byte):
// its line fails, the 15 others read nothing and succeed.
TEST_F(PlxctlStationTest, PhonePulledDuringABatchFailsOnlyItsLine) {
  const std::string script = Script("pull.txt", "300 unplug 0.1.2.3\n");
  const Outcome outcome =
      Plxctl({"--json", "read", "--type", "21", "21", "--max", "100", "--lab-script", script});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  json summary;
  const std::map<std::string, json> lines = BatchLines(outcome, summary);
  ASSERT_EQ(lines.size(), kQ7Phones) << outcome.out;
  for (const auto& [port, line] : lines) {
    if (port == "0.1.2.3") {
      EXPECT_FALSE(line["ok"]) << line.dump();
      EXPECT_TRUE(line["error"].contains("code")) << line.dump();
      continue;
    }
    EXPECT_TRUE(line["ok"]) << line.dump();
    EXPECT_EQ(line["length"], 0);
  }
  EXPECT_EQ(summary["ok"], kQ7Phones - 1);
  EXPECT_EQ(summary["failed"], 1);
}

TEST_F(PlxctlStationTest, BatchSwitchBringsEveryPhoneBack) {
  const Outcome outcome = Plxctl({"--json", "switch", "--pid", "pid_6210", "5"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  json summary;
  const std::map<std::string, json> lines = BatchLines(outcome, summary);
  ASSERT_EQ(lines.size(), kQ7Phones) << outcome.out;
  std::set<int> backIds;
  for (const auto& [port, line] : lines) {
    ASSERT_TRUE(line["ok"]) << line.dump();
    EXPECT_EQ(line["back"]["tid"], port);
    EXPECT_EQ(line["back"]["pid"], "pid_6211");
    EXPECT_EQ(line["back"]["types"], json({1000}));
    backIds.insert(line["back"]["id"].get<int>());
  }
  EXPECT_EQ(backIds.size(), kQ7Phones);
}

// A Q7 is away 500 ms after its switch and then settles for 500 ms. Pulled
// at 800 ms it is mostly pulled while it settles: back, and gone again,
// which the single switch printed as an error with exit status 0 and a
// batch's line as ok with no phone back. Where it is pulled depends on the
// machine's load (while away it does not come back; once settled the
// switch succeeded), so what holds whenever it is pulled is checked: an
// error goes with exit status 1, and an ok line with the phone back.
TEST_F(PlxctlStationTest, SwitchedPhonePulledOnItsReturnFails) {
  const std::string script = Script("pull.txt", "800 unplug 0.1.1.1\n");
  const Outcome single =
      Plxctl({"switch", "@0.1.1.1", "5", "--timeout", "5000", "--lab-script", script});
  EXPECT_EQ(single.status, single.err.empty() ? 0 : 1) << single.out << single.err;
  EXPECT_EQ(single.out.empty(), single.status != 0) << single.out << single.err;

  const Outcome batch = Plxctl(
      {"--json", "switch", "--pid", "pid_6210", "5", "--timeout", "5000", "--lab-script", script});
  json summary;
  const std::map<std::string, json> lines = BatchLines(batch, summary);
  ASSERT_EQ(lines.size(), kQ7Phones) << batch.out;
  int failed = 0;
  for (const auto& [port, line] : lines) {
    failed += line["ok"] ? 0 : 1;
    EXPECT_EQ(line["ok"], port != "0.1.1.1" || line["back"].is_object()) << line.dump();
  }
  EXPECT_EQ(summary["failed"], failed) << batch.out;
  EXPECT_EQ(batch.status, failed > 0 ? 1 : 0) << batch.out;
}

// On a terminal a count of the phones done is redrawn while they run.
TEST_F(PlxctlStationTest, BatchOnATerminalCountsThePhonesDone) {
  const Outcome outcome = PlxctlRunner::RunOnTerminal(
      {"--dir", dir_, "--lab", lab_, "run", "--type", "21", "21", "Version"});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("0/16 done"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("15/16 done"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("16 phones: 16 ok, 0 failed"), std::string::npos) << outcome.out;
}

TEST_F(PlxctlStationTest, WaitForACountAPortAndAType) {
  // Plugged once the phones present have been told.
  const std::string script = Script("plug.txt",
                                    "200 plug 0.1.3 T5 2 T5-S0100\n"
                                    "400 plug 0.4 Q7 5 Q7-S0100\n");
  struct Case {
    std::vector<std::string> args;
    std::string port;  // of the phone waited for; empty for none
  };
  const Case cases[] = {
      {{"wait", "--count", "17"}, ""},
      {{"wait", "@0.1.3", "--lab-script", script}, "0.1.3"},
      {{"wait", "serial:T5-S0100", "--lab-script", script}, "0.1.3"},
      {{"wait", "--type", "1000", "--lab-script", script}, "0.4"},
      {{"wait", "--pid", "pid_6220", "--count", "2", "--lab-script", script}, "0.1.3"},
      {{"wait", "--count", "19", "--lab-script", script}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const Outcome outcome = Plxctl(args);
    ASSERT_EQ(outcome.status, 0) << testing::PrintToString(c.args) << outcome.err;
    const json present = json::parse(outcome.out);
    if (c.port.empty()) continue;
    bool found = false;
    for (const json& device : present["devices"]) found = found || device["tid"] == c.port;
    EXPECT_TRUE(found) << testing::PrintToString(c.args) << outcome.out;
  }
}

TEST_F(PlxctlStationTest, WaitTimesOut) {
  const std::string late = Script("late.txt", "20000 plug 0.1.3 T5 2\n");
  const std::vector<std::vector<std::string>> cases = {
      {"wait", "--count", "18", "--timeout", "300"},
      {"wait", "@0.1.3", "--timeout", "300", "--lab-script", late},
      {"wait", "--type", "1000", "--timeout", "300"},
  };
  for (const auto& args : cases) {
    const Outcome outcome = Plxctl(args);
    EXPECT_EQ(outcome.status, 1) << testing::PrintToString(args);
    EXPECT_NE(outcome.err.find("wait: timed out after 300 ms"), std::string::npos)
        << testing::PrintToString(args) << outcome.err;
  }
}

// Events for hours: each with its date and time, and the keys of list.
TEST_F(PlxctlStationTest, WatchEventsCarryTheKeysOfList) {
  const std::string script = Script("pull.txt", "200 unplug 0.2.1.4\n");
  const Outcome outcome = Plxctl({"--json", "watch", "--for", "2", "--lab-script", script});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json list = Json({"list"});
  std::set<std::string> listKeys;
  for (const auto& [key, value] : list["devices"][0].items()) listKeys.insert(key);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  bool removal = false;
  for (const std::string& line : Lines(outcome.out)) {
    const json event = json::parse(line);
    for (const std::string& key : listKeys) EXPECT_TRUE(event.contains(key)) << key << line;
    EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), iso)) << line;
    if (event["event"] != "removal") continue;
    // Told after the phone's session has gone: still its port and serial.
    removal = true;
    EXPECT_EQ(event["tid"], "0.2.1.4");
    EXPECT_EQ(event["serial"], "Q7-S0012");
  }
  EXPECT_TRUE(removal) << outcome.out;

  const Outcome human = Plxctl({"watch", "--for", "2", "--lab-script", script});
  const std::regex removed(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  - removal  device \d+  type 3  port 0\.2\.1\.4  serial Q7-S0012  Q7 Diag Phone  .*mi_00.*)");
  bool shown = false;
  for (const std::string& line : Lines(human.out)) shown = shown || std::regex_match(line, removed);
  EXPECT_TRUE(shown) << human.out;
}

TEST_F(PlxctlStationTest, InfoSaysWhichInterfaceCarriesWhichType) {
  const json info = Json({"info", "@0.1.1.1"});
  std::map<int, json> byNumber;
  for (const json& entry : info["interfaces"]) byNumber[entry["number"]] = entry["types"];
  EXPECT_EQ(byNumber, (std::map<int, json>{{0, json({3})}, {1, json({21})}}));
  EXPECT_EQ(info["vid"], "vid_f1a0");
  const json t5 = Json({"info", "@0.3"});  // one interface, its path without mi_
  ASSERT_EQ(t5["interfaces"].size(), 1u);
  EXPECT_EQ(t5["interfaces"][0]["types"], json({2}));
  const Outcome human = Plxctl({"info", "@0.1.1.1"});
  EXPECT_NE(human.out.find("Halvex Diag Port"), std::string::npos);
  EXPECT_NE(human.out.find("type 21"), std::string::npos) << human.out;
}

}  // namespace
}  // namespace plxctl::test
