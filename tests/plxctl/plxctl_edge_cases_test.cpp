// plxctl where a station meets the edges: phones that stay silent or come
// back slowly, texts that are not plain ASCII, commands ended by Ctrl-C,
// lab steps that fail, and interface types that are told late.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "adb_lab.h"
#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

constexpr char kH100Settings[] =
    "[VENDOR]\nvid_f1a0 = 1\n"
    "[USB_INTERFACE]\npid_61fe.Halvex USB Modem = 3\npid_61fe.Halvex Diag Port = 21\n"
    "pid_6200.Halvex Flash Port = 1000\npid_6200.Halvex USB Modem = 3\n"
    "pid_6200.Halvex Diag Port = 21\n";
constexpr char kEscape = '\033';
constexpr int kSilentMs = 600000;  // longer than any test may take

json ReadJson(const std::string& file) {
  std::ifstream in(file);
  return json::parse(in);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "3,18,21".
std::string Joined(const json& types) {
  std::string text;
  for (const json& type : types)
    text += (text.empty() ? "" : ",") + std::to_string(type.get<int>());
  return text;
}

// What a terminal shows: the text without its colour sequences.
std::string WithoutColour(const std::string& text) {
  std::string plain;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != kEscape) {
      plain += text[at];
      continue;
    }
    at = text.find('m', at);
    if (at == std::string::npos) break;
  }
  return plain;
}

class PlxctlEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), kH100Settings);
    lab_ = PlxctlRunner::Example("labs/h100_phone.json");
  }

  // The H100 lab with `change` made to its one model.
  std::string H100Lab(const std::string& name, const std::function<void(json&)>& change) {
    json lab = ReadJson(PlxctlRunner::Example("labs/h100_phone.json"));
    change(lab["models"][0]);
    return WriteFile(name, lab.dump());
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--dir", dir_, "--lab", lab_});
    return args;
  }
  Outcome Plxctl(const std::vector<std::string>& args) { return PlxctlRunner::Run(With(args)); }

  std::string Log() const { return dir_ + "/plx_core.log"; }

  std::string dir_;
  std::string lab_;
};

// Each ends by the user's hand: watch as documented, with success; the
// others as a terminal program does, by the signal.
TEST_F(PlxctlEdgeTest, CtrlCAndTerminationEndEveryCommand) {
  const std::string adbLab = WriteFile("adb.json", plx::test::AdbLab());
  const std::string slowLab = H100Lab("slow.json", [](json& model) {
    model["switchDelayMs"] = 60000;  // gone for a minute after the switch
  });
  const std::string silent = std::to_string(kSilentMs);
  struct Case {
    std::string name;
    std::string lab;
    std::vector<std::string> args;
    std::string logText;  // the signal comes once the log holds it
    int signal;
    int status;  // the exit status, or -1 when the signal ends it
  };
  const Case cases[] = {
      {"watch", lab_, {"watch"}, "Callback returned", SIGINT, 0},
      {"read of a silent phone",
       adbLab,
       {"read", "0", "23", "--timeout", silent},
       "usb - ",
       SIGINT,
       -1},
      {"switch to a phone away",
       slowLab,
       {"switch", "0", "5", "--timeout", silent},
       "HVXSWITCH, error",
       SIGINT,
       -1},
      {"read terminated", adbLab, {"read", "0", "23", "--timeout", silent}, "usb - ", SIGTERM, -1},
  };
  for (const Case& c : cases) {
    std::ofstream(Log(), std::ios::trunc).close();
    std::vector<std::string> args = {"--dir", dir_, "--lab", c.lab};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome ended = PlxctlRunner::RunOnTerminal(args, {Log(), c.logText, c.signal});
    EXPECT_NE(ended.signal, SIGKILL) << c.name << ": still running at the deadline";
    EXPECT_EQ(ended.status, c.status) << c.name << "\n" << ended.out;
    if (c.status < 0) {
      EXPECT_EQ(ended.signal, c.signal) << c.name;
    }
  }
}

// A time-out of 0 is no wait at all on a socket but an endless one on a USB
// pipe; a watch "for" a fraction of a millisecond still has an end.
TEST_F(PlxctlEdgeTest, NoCommandLineWaitsForever) {
  lab_ = WriteFile("adb.json", plx::test::AdbLab());
  const std::vector<std::string> refused[] = {
      {"read", "0", "23", "--timeout", "0"},
      {"write", "0", "23", "00", "--timeout", "0"},
      {"run", "0", "23", "X", "--timeout", "0"},
      {"switch", "0", "5", "--timeout", "0"},
  };
  for (const auto& args : refused) {
    const Outcome outcome = Plxctl(args);
    EXPECT_EQ(outcome.signal, 0) << testing::PrintToString(args);
    EXPECT_GE(outcome.status, 2) << testing::PrintToString(args);
    EXPECT_NE(outcome.err.find("--timeout"), std::string::npos) << outcome.err;
  }
  const Outcome watch = Plxctl({"watch", "--for", "0.0001"});
  EXPECT_EQ(watch.signal, 0) << "still watching at the deadline";
  EXPECT_EQ(watch.status, 0);
}

// One JSON document whatever the texts hold: quotes, control characters
// and a phone's own escape sequences are escaped, and bytes that are not
// UTF-8 (a command name typed in a Windows code page) become U+FFFD.
TEST_F(PlxctlEdgeTest, JsonStaysValidWhateverTheTextsHold) {
  const std::string product = "Q\"uo\\te\x1b[31m\nX\x7f";
  const std::string odd = H100Lab("odd.json", [&](json& model) { model["product"] = product; });
  const std::string broken = WriteFile("br\xe9ken.json", "{ \"controllers\": 4 }");
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string lab;
    std::vector<std::string> args;
    int status;
    std::string path;  // a JSON pointer into the document
    std::string text;  // what the text there holds
  };
  const Case cases[] = {
      {odd, {"list"}, 0, "/devices/0/product", product},
      {odd, {"info", "0"}, 0, "/productString", product},
      {lab_, {"run", "0", "21", "Vers\xe9on"}, 1, "/error/what", "run Vers" + replacement + "on"},
      {broken, {"list"}, 1, "/error/what", "lab"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "--dir", dir_, "--lab", c.lab};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = PlxctlRunner::Run(args);
    EXPECT_EQ(outcome.signal, 0) << outcome.err;
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    const json document = json::parse(outcome.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << outcome.out;
    EXPECT_EQ(document.value(json::json_pointer(c.path), ""), c.text) << outcome.out;
  }
}

// A phone's product text with a line break and a colour sequence of its own:
// each phone still takes one line, and a pipe gets no colour.
TEST_F(PlxctlEdgeTest, PhoneTextsKeepToTheirLines) {
  const std::string odd =
      H100Lab("odd.json", [](json& model) { model["product"] = "Q\x1b[31m\nX\x7f"; });
  const std::vector<std::string> commands[] = {
      {"list"}, {"tree"}, {"info", "0"}, {"watch", "--for", "1.5"}, {"switch", "0", "5"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--dir", dir_, "--lab", lab_};
    args.insert(args.end(), command.begin(), command.end());
    const Outcome plain = PlxctlRunner::Run(args);
    args[3] = odd;
    const Outcome outcome = PlxctlRunner::Run(args);
    EXPECT_EQ(outcome.status, plain.status) << outcome.err;
    EXPECT_EQ(outcome.out.find(kEscape), std::string::npos) << outcome.out;
    EXPECT_EQ(Lines(outcome.out).size(), Lines(plain.out).size()) << outcome.out;
  }
}

// On a terminal the colour sequences take no room: every cell starts under
// its heading, however long the topology IDs and product texts.
TEST_F(PlxctlEdgeTest, ListColumnsLineUpOnATerminal) {
  json lab = ReadJson(PlxctlRunner::Example("labs/companion_controllers.json"));
  lab["models"] = ReadJson(lab_)["models"];
  lab["models"][0]["product"] = "H100 Phone with a product text longer than its column";
  lab["plugged"] = {{{"port", "2.4.7.3"}, {"model", "H100"}, {"mode", 2}},
                    {{"port", "1.2"}, {"model", "H100"}, {"mode", 5}, {"serial", "B2"}}};
  lab_ = WriteFile("companions.json", lab.dump());
  const json devices = json::parse(Plxctl({"--json", "list"}).out)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  const Outcome outcome = PlxctlRunner::RunOnTerminal(With({"list"}));
  ASSERT_EQ(outcome.status, 0) << outcome.out;
  ASSERT_NE(outcome.out.find(kEscape), std::string::npos) << "no colour on a terminal";
  const std::vector<std::string> lines = Lines(WithoutColour(outcome.out));
  ASSERT_EQ(lines.size(), 3u) << outcome.out;
  const std::string& header = lines[0];
  for (size_t row = 0; row < devices.size(); ++row) {
    const json& device = devices[row];
    const std::string& line = lines[row + 1];
    const std::pair<const char*, std::string> cells[] = {{"TID", device["tid"]},
                                                         {"HUB", device["hubTid"]},
                                                         {"PID", device["pid"]},
                                                         {"PRODUCT", device["product"]},
                                                         {"TYPES", Joined(device["types"])}};
    for (const auto& [heading, text] : cells) {
      const size_t column = header.find(heading);
      ASSERT_NE(column, std::string::npos) << header;
      EXPECT_EQ(line.compare(column, text.size(), text), 0) << heading << " of row " << row << ":\n"
                                                            << header << "\n"
                                                            << line;
    }
  }
}

// The demo station's diagnostic phone and test-command phone, each alone.
constexpr char kDiagLab[] = R"({
  "models": [
    { "name": "Q7", "vendorId": "f1a0", "product": "Q7 Diag Phone", "serial": "Q7-1",
      "modes": [ { "mode": 2, "productId": "6210", "interfaces": [
        { "number": 0, "class": "ff", "text": "Halvex Diag Port", "driver": "qcdiag",
          "service": "hvxser", "classes": ["comport"],
          "endpoints": [ { "address": "83" }, { "address": "04" } ] } ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "Q7", "mode": 2 } ] })";
constexpr char kR3xLab[] = R"({
  "models": [
    { "name": "T5", "vendorId": "f1a0", "product": "T5 Test Phone", "serial": "T5-1",
      "modes": [ { "mode": 2, "productId": "6220", "interfaces": [
        { "number": 0, "class": "ff", "subclass": "03", "text": "Halvex R3X Interface",
          "driver": "r3x", "service": "hvxr3x", "classes": ["r3x"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ],
          "testCommands": [ { "opcode": "0002", "reply": "54 35" } ] } ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "T5", "mode": 2 } ] })";

// Follows kH100Settings, inside its interface section.
constexpr char kCommandSettings[] =
    "pid_6210.Halvex Diag Port = 21\npid_6220.Halvex R3X Interface = 2\n"
    "[COMMAND_DB]\nQC_Command = qc_commands.txt\n";

// What each failure means where the layers share a number, or where the
// code is the interface's or the lab's own.
TEST_F(PlxctlEdgeTest, FailuresSayWhatTheirCodeMeans) {
  const std::string adbLab = WriteFile("adb.json", plx::test::AdbLab());
  const std::string diagLab = WriteFile("diag.json", kDiagLab);
  const std::string r3xLab = WriteFile("r3x.json", kR3xLab);
  const std::string script = WriteFile("script.txt", "0 plug 0.9 H100 2\n");
  std::ofstream(dir_ + "/plx_core.ini", std::ios::app) << kCommandSettings;
  std::filesystem::copy_file(PlxctlRunner::Example("commands/qc_commands.txt"),
                             dir_ + "/qc_commands.txt");
  const std::string tooLong(2 * 4097, '0');
  struct Case {
    std::string lab;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {adbLab, {"read", "0", "23", "--timeout", "100"}, "read 0: 10: the read timed out"},
      {adbLab, {"run", "0", "23", "X", "--timeout", "100"}, "run X: 10: the read timed out"},
      {lab_, {"read", "0", "18"}, "read 0: 3: the interface carries no reads and writes"},
      {lab_, {"run", "0", "18", "X"}, "run X: 3: the interface carries no reads and writes"},
      {r3xLab, {"write", "0", "2", tooLong}, "write 0: 6: more bytes than one transfer"},
      {diagLab, {"run", "0", "21", "FsHello"}, "run FsHello: 23: the phone rejected the command"},
      {lab_,
       {"watch", "--for", "1.5", "--lab-script", script},
       "lab script line 1: 3: no such port path (PLX_LAB_E_NO_PORT): plug 0.9"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--dir", dir_, "--lab", c.lab};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = PlxctlRunner::Run(args);
    EXPECT_EQ(outcome.status, 1) << c.message;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

// A network phone's services are told once its adapter is up, by message
// alone, after the interface's own arrival: watch shows them, and they are
// the phone's types from then on.
TEST_F(PlxctlEdgeTest, NetworkServicesToldLateAreWatched) {
  std::ofstream(dir_ + "/plx_core.ini") << "[VENDOR]\nvid_f1a0 = 1\n[DELAY_TIMER]\n0 = 100\n";
  json lab = ReadJson(PlxctlRunner::Example("labs/network_phone.json"));
  // Late enough to come after the library's start however slow the machine.
  lab["models"][0]["modes"][0]["interfaces"][0]["network"]["adapterDelayMs"] = 1000;
  lab_ = WriteFile("network.json", lab.dump());
  // The services may come in one event or several, as the messages were taken.
  const Outcome outcome = Plxctl({"--json", "watch", "--for", "2.5"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<int> services;
  for (const std::string& line : Lines(outcome.out)) {
    const json event = json::parse(line);
    if (event["event"] != "arrival" || event["interfacePath"] != "") continue;
    EXPECT_EQ(event["id"], 0);
    EXPECT_EQ(event["pid"], "pid_7a01");
    for (int type : event["types"]) services.push_back(type);
  }
  EXPECT_EQ(services, (std::vector<int>{2, 1003, 3})) << outcome.out;

  const Outcome human = Plxctl({"watch", "--for", "2.5"});
  std::string shown;
  const std::string head = "+ arrival  device 0  type ";
  for (const std::string& line : Lines(human.out)) {
    const size_t at = line.find(head);
    if (at == std::string::npos || line.size() < 3 || line.substr(line.size() - 3) != "  -") {
      continue;
    }
    const size_t types = at + head.size();
    shown += (shown.empty() ? "" : ",") + line.substr(types, line.find("  port ") - types);
  }
  EXPECT_EQ(shown, "2,1003,3") << human.out;
}

// The phone comes back from its switch with three interfaces, which arrive
// one by one: switch names them all, not only the first.
TEST_F(PlxctlEdgeTest, SwitchTellsEveryTypeOfThePhoneBack) {
  lab_ = H100Lab("three.json", [](json& model) {
    json& flash = model["modes"][1]["interfaces"];
    flash[0]["number"] = 2;
    flash.insert(flash.begin(), model["modes"][0]["interfaces"][0]);      // the modem
    flash.insert(flash.begin() + 1, model["modes"][0]["interfaces"][1]);  // the diagnostic port
  });
  const Outcome outcome = Plxctl({"--json", "switch", "0", "5"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json back = json::parse(outcome.out)["back"];
  EXPECT_EQ(back["pid"], "pid_6200");
  EXPECT_EQ(back["types"], json({3, 21, 1000}));
}

// A command's decoded reply and a read's bytes, as a dump for people and as
// hex and text for scripts; a silent serial port reads as 0 bytes.
TEST_F(PlxctlEdgeTest, RunAndReadPrintTheirBytes) {
  std::ofstream(dir_ + "/plx_core.ini", std::ios::app)
      << kCommandSettings << "Test_Command = test_commands.txt\n";
  std::filesystem::copy_file(PlxctlRunner::Example("commands/test_commands.txt"),
                             dir_ + "/test_commands.txt");
  const std::string r3xLab = WriteFile("r3x.json", kR3xLab);
  struct Case {
    std::string lab;
    std::vector<std::string> args;
    std::string human;
    std::string hex;  // "reply" or "data" in the JSON
    std::string text;
  };
  const Case cases[] = {
      {r3xLab, {"run", "0", "2", "VERSION"}, "2 bytes\n0000  54 35 ", "5435", "T5"},
      {lab_, {"read", "0", "21", "--max", "16"}, "0 bytes\n", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--dir", dir_, "--lab", c.lab};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome human = PlxctlRunner::Run(args);
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out.rfind(c.human, 0), 0u) << human.out;
    if (!c.text.empty()) {
      EXPECT_NE(human.out.find("|" + c.text + "|"), std::string::npos) << human.out;
    }
    args.insert(args.begin(), "--json");
    const Outcome scripted = PlxctlRunner::Run(args);
    ASSERT_EQ(scripted.status, 0) << scripted.err;
    const json document = json::parse(scripted.out);
    EXPECT_EQ(document["length"], c.hex.size() / 2);
    EXPECT_EQ(document[c.args[0] == "run" ? "reply" : "data"], c.hex);
    EXPECT_EQ(document["text"], c.text);
  }
}

// A script's first step at 0 ms: the phone is plugged once the library has
// told the phones present at the start, not while it is still looking at
// them (it then found the phone twice, and gave it an ID before theirs).
TEST_F(PlxctlEdgeTest, ScriptPhonesComeAfterThePhonesPresent) {
  const std::string script = WriteFile("script.txt", "0 plug 0.4 H100 2 W1\n");
  const Outcome outcome = Plxctl({"--json", "watch", "--for", "1.5", "--lab-script", script});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::pair<int, std::vector<int>>> told;
  for (const std::string& line : Lines(outcome.out)) {
    const json event = json::parse(line);
    told.emplace_back(event["id"], event["types"].get<std::vector<int>>());
  }
  const std::vector<std::pair<int, std::vector<int>>> expected = {
      {0, {18}}, {0, {3}}, {0, {21}}, {1, {1000}}, {2, {3}}, {2, {21}}, {2, {18}}};
  EXPECT_EQ(told, expected) << outcome.out;
}

}  // namespace
}  // namespace plxctl::test
